// The kinds of soak clients and how many of each a run holds.
#pragma once
#include <array>

namespace soak {

enum class Kind {
    Good,       // paced echoes and relay requests, then a goodbye; checks every byte
    K7,         // as Good, through k7NetworkClientSocket polled from a loop
    Drip,       // as Good, one byte at a time
    Pipeline,   // large frames, up to 4 MiB in flight, reading steadily at 8 MB/s
    Burst,      // asks for a burst of the largest frames and reads as fast as it can
    HalfClose,  // sends, half-closes at once, expects every echo before the end
    Stall,      // sends half a frame and waits
    Garbage,    // random bytes
    Oversize,   // a size word over the largest frame; expects the close
    Reset,      // resets the connection in the middle of a frame
    StopRead,   // sends and never reads
    KindCount
};

constexpr int kKindCount = static_cast<int>(Kind::KindCount);
using KindMix = std::array<int, kKindCount>;

const char* KindName(Kind kind);
// Connections of each kind for a run of that many connections (at least one of each from 40 on;
// no K7 clients with noK7, whose blocking connect would stall a loop when the server cannot accept).
KindMix MixOf(int connections, bool noK7);
// Kinds that read and check what they receive until a notice or the end.
bool ChecksStream(Kind kind);

}  // namespace soak
