// Frames as a WebSocket client sends them (masked), and a reader of the server's frames, for the
// tests of the WebSocket layer. Header only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace k7test::websocket {

inline constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A frame as a client sends it: masked (unless told not to), its length in the shortest form
// unless lengthForm forces 126 or 127; rsv sets the reserved bits.
inline std::string ClientFrame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true,
                               int lengthForm = 0, uint8_t rsv = 0) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const uint8_t maskBit = masked ? 0x80 : 0;
    const size_t n = payload.size();
    if (lengthForm == 0 && n < 126) {
        f += static_cast<char>(maskBit | n);
    } else if (lengthForm != 127 && n < 65536) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8), f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
    if (masked)
        f.append(mask, 4);
    for (size_t i = 0; i < n; ++i)
        f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    return f;
}

inline std::string CloseBody(uint16_t code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

struct ServerFrame {
    bool fin;
    uint8_t opcode;
    bool masked;
    std::string payload;
};

// The server's frames, parsed; a cut frame at the end fails the test.
inline std::vector<ServerFrame> ParseServerFrames(const std::string& bytes) {
    std::vector<ServerFrame> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_GE(bytes.size() - at, 2u);
        const auto b0 = static_cast<uint8_t>(bytes[at]), b1 = static_cast<uint8_t>(bytes[at + 1]);
        at += 2;
        uint64_t n = b1 & 0x7F;
        const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (extra) {
            n = 0;
            for (int i = 0; i < extra; ++i)
                n = n << 8 | static_cast<uint8_t>(bytes[at + i]);
            at += extra;
        }
        EXPECT_LE(n, bytes.size() - at) << "a whole frame";
        if (n > bytes.size() - at)
            break;
        frames.push_back({(b0 & 0x80) != 0, static_cast<uint8_t>(b0 & 0x0F), (b1 & 0x80) != 0, bytes.substr(at, n)});
        at += n;
    }
    return frames;
}

// A browser's upgrade request for path from origin ("" for none: not a browser).
inline std::string UpgradeRequest(const std::string& path, const std::string& origin) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty())
        request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

}  // namespace k7test::websocket
