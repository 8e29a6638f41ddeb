// Prints frames built by the library's own packet class as JSON, for the browser client's test
// of its codec: for each case the protocol, key and data, the plain frame's bytes and the same
// frame scrambled with the key (all in hex), and the scrambled frame descrambled back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "k7Network/k7NetworkPacket.h"

namespace {

std::string Hex(const char* bytes, int length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

struct Case {
    uint16_t protocol;
    uint32_t key;
    std::string data;
};

}  // namespace

int main() {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string largest;
    for (int i = 0; i < k7NetworkPacket::kMaxDataSize; ++i)
        largest += static_cast<char>((i * 7 + 3) % 251);
    const std::vector<Case> cases = {
        {1, 0, ""},          {7, 1, "hello"},           {0xFFFF, 0xFFFFFFFFu, all},
        {0, 0x1234567u, "x"}, {300, 0xDEADBEEFu, largest}, {42, 0x80000000u, std::string(1000, '\0')},
    };
    std::printf("[\n");
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& t = cases[c];
        k7NetworkPacket packet(t.protocol);
        packet.WriteData(t.data.data(), static_cast<uint16_t>(t.data.size()));
        const std::string plain = Hex(packet.GetPacketBuffer(), packet.GetPacketSize());
        packet.Encript(t.key);
        const std::string scrambled = Hex(packet.GetPacketBuffer(), packet.GetPacketSize());
        k7NetworkPacket back;
        back.CopyToBuffer(packet.GetPacketBuffer(), packet.GetPacketSize(), 0);
        const bool descrambled = back.Decript(t.key) == 1 && Hex(back.GetPacketBuffer(), back.GetPacketSize()) == plain;
        std::printf("  {\"protocol\": %u, \"key\": %u, \"data\": \"%s\", \"plain\": \"%s\", \"scrambled\": \"%s\", \"roundTrip\": %s}%s\n",
                    t.protocol, t.key, Hex(t.data.data(), static_cast<int>(t.data.size())).c_str(), plain.c_str(),
                    scrambled.c_str(), descrambled ? "true" : "false", c + 1 < cases.size() ? "," : "");
    }
    std::printf("]\n");
    return 0;
}
