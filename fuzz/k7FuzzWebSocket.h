// WebSocket frames for the fuzz programs: a server's frames read and checked (whole, final,
// plain, unmasked, binary, close or pong, control frames of at most 125 bytes), and a client's
// masked frame. Header only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "k7FuzzSupport.h"

namespace k7fuzz {

struct ServerFrame {
    uint8_t opcode;
    std::string payload;
};

inline std::vector<ServerFrame> ServerFrames(const std::string& s) {
    std::vector<ServerFrame> frames;
    size_t at = 0;
    while (at < s.size()) {
        Check(s.size() - at >= 2, "outgoing frames are whole");
        const auto b0 = static_cast<uint8_t>(s[at]), b1 = static_cast<uint8_t>(s[at + 1]);
        Check((b0 & 0x80) && !(b0 & 0x70) && !(b1 & 0x80), "outgoing frames are final, plain and unmasked");
        at += 2;
        uint64_t n = b1 & 0x7F;
        const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        Check(s.size() - at >= extra, "outgoing frames are whole");
        if (extra) {
            n = 0;
            for (size_t i = 0; i < extra; ++i)
                n = n << 8 | static_cast<uint8_t>(s[at + i]);
            at += extra;
        }
        Check(n <= s.size() - at, "outgoing frames are whole");
        const uint8_t opcode = b0 & 0x0F;
        Check(opcode == 0x2 || opcode == 0x8 || opcode == 0xA, "outgoing frames are binary, close or pong");
        Check(opcode == 0x2 || n <= 125, "outgoing control frames hold at most 125 bytes");
        frames.push_back({opcode, s.substr(at, static_cast<size_t>(n))});
        at += static_cast<size_t>(n);
    }
    return frames;
}

// A client's frame: final, masked, its length in the shortest form.
inline std::string MaskedFrame(uint8_t opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8), f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    const char mask[4] = {'\x11', '\x22', '\x33', '\x44'};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

}  // namespace k7fuzz
