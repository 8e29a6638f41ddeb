// A network-only host: it calls the network library alone, so a linker with --as-needed records
// no need of the base library, which the network library must then find by itself.
#include <k7Network/k7Network.h>

#include <cstdio>
#include <cstring>

int main() {
    k7NetworkRegisterMetas();
    k7NetworkPacket packet(7);
    int value = 1;
    packet.WriteData(&value, sizeof(value));
    const unsigned char expected[] = {4, 0, 7, 0, 1, 0, 0, 0};
    bool ok = packet.GetPacketSize() == 8 && std::memcmp(packet.GetPacketBuffer(), expected, 8) == 0 &&
              k7NetworkPacket::FrameSizeOf(expected) == 8;
    std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
