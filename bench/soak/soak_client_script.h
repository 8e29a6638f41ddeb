// What every soak client shares whatever carries its bytes (a plain socket or a
// k7NetworkClientSocket): the frames it sends, its pace, and how a close by the server is judged.
#pragma once
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "soak_client_kind.h"
#include "soak_stream_check.h"
#include "soak_tally.h"

namespace soak {

using Clock = std::chrono::steady_clock;

// The hello; from says where the client connected from (kFrom..., soak_wire.h).
std::string HelloFrame(uint32_t id, uint32_t from);
std::string ByeFrame(uint32_t id);
std::string BurstFrame(uint32_t id);
// The next echo request of a client of that kind (a relay request one time in ten).
std::string EchoRequest(Kind kind, uint32_t id, uint32_t seq, std::mt19937& rng);
// How long a connection of that kind lives before its goodbye (or its close).
Clock::duration LifeOf(Kind kind, std::mt19937& rng);
// Echo requests of that kind kept in flight (Pipeline: counted in bytes by the caller).
size_t WindowOf(Kind kind);
// Pipeline: more than the kernel's socket buffers hold, so the server's write queue is used.
constexpr size_t kPipelineBytes = 3584 * 1024;

// What the client had done when the server closed the connection.
struct EndFacts {
    bool goodbyeSent = false;
    bool halfClosed = false;    // HalfClose: shut its sending down; TlsFin: sent a FIN without close_notify
    bool stillSilent = false;   // TlsSilent: the close came before its hello
    bool oversizeSent = false;
    bool readerGaveUp = false;  // the stream was unreadable: already counted
    bool reset = false;         // the server's close came as a reset
    long quietMs = -1;          // how long the client had taken no byte at the close; -1 unknown
    long behindMs = -1;         // how long since its receive queue was last read empty; -1 unknown
};

// A server's lingering close resets a peer that has taken nothing for 3 s. A client of this
// process whose receive queue had not been read empty for that long (its threads could not keep
// up with their connections) is cut by that rule, not by a fault: such a reset, or a wait for an
// answer queued behind its unread bytes, is counted apart. Any loss of a client that did read
// its queue empty within that time still counts.
constexpr long kClientLagMs = 3000;

// "<what>: connection <id> (<kind>), reset|orderly close, no byte taken for N ms, receive queue
// last empty M ms before": a line for ClientTally::notes.
std::string CloseNote(const char* what, Kind kind, uint32_t id, const EndFacts& facts);

// Counts a close by the server (end of stream or reset) as expected or as a fault.
void JudgeServerClose(Kind kind, uint32_t id, StreamCheck& check, const EndFacts& facts, ClientTally& tally);

}  // namespace soak
