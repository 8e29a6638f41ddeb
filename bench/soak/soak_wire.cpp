/*
 * Builds and verifies frames whose contents can be recomputed from their own header fields.
 * BuildFrame writes the fields, a hash of them and a filler pattern; ParseFrame reads the fields
 * back and recomputes both, so the receiver needs no copy of what was sent.
 */
#include "soak_wire.h"

#include <cstring>

namespace soak {
namespace {

uint32_t CheckWord(const Frame& f) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t v : {uint64_t(f.proto), uint64_t(f.id), uint64_t(f.seq), uint64_t(f.aux), uint64_t(f.dataBytes)}) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    }
    return static_cast<uint32_t>(h ^ (h >> 31));
}

// The sum wraps and keeps its low 8 bits: id 1, seq 2, proto 2, i 16 gives 131 + 62 + 112 + 2 =
// 307, stored as 51.
char PatternByte(const Frame& f, int i) {
    return static_cast<char>(f.id * 131u + f.seq * 31u + static_cast<uint32_t>(i) * 7u + f.proto);
}

void Put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
uint16_t Get16(const char* p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
void Put32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }  // the machine is little-endian
uint32_t Get32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

void BuildFrame(char* out, const Frame& f) {
    Put16(out, static_cast<uint16_t>(f.dataBytes));
    Put16(out + 2, f.proto);
    char* data = out + kHeaderBytes;
    Put32(data, f.id);
    Put32(data + 4, f.seq);
    Put32(data + 8, f.aux);
    Put32(data + 12, CheckWord(f));
    for (int i = kHeadBytes; i < f.dataBytes; ++i)
        data[i] = PatternByte(f, i);
}

// dataBytes must be at least kHeadBytes, because BuildFrame writes the whole head whatever the
// size.
std::string MakeFrame(const Frame& f) {
    std::string bytes(static_cast<size_t>(kHeaderBytes + f.dataBytes), '\0');
    BuildFrame(bytes.data(), f);
    return bytes;
}

// The top bit of the size word is not part of the length: 0x8010 announces 4 + 16 = 20 bytes.
int AnnouncedFrameBytes(const char* p) { return kHeaderBytes + (Get16(p) & 0x7FFF); }

FrameFault ParseFrame(const char* bytes, int length, Frame* out) {
    Frame f;
    f.dataBytes = length - kHeaderBytes;
    // The minimum is tested first, so a too short input is rejected before its size word is read.
    // On this fault out stays untouched; on the later ones it already holds the fields as
    // received.
    if (f.dataBytes < kMinData || f.dataBytes > kMaxData || AnnouncedFrameBytes(bytes) != length)
        return FrameFault::Size;
    f.proto = Get16(bytes + 2);
    const char* data = bytes + kHeaderBytes;
    f.id = Get32(data);
    f.seq = Get32(data + 4);
    f.aux = Get32(data + 8);
    *out = f;
    if (Get32(data + 12) != CheckWord(f))
        return FrameFault::Check;
    for (int i = kHeadBytes; i < f.dataBytes; ++i)
        if (data[i] != PatternByte(f, i))
            return FrameFault::Pattern;
    return FrameFault::None;
}

}  // namespace soak
