// A tiny host built against the installed package: builds a packet and checks its frame.
#include <k7Network/k7Network.h>

#include <cstdio>
#include <cstring>

int main() {
    k7NetworkRegisterMetas();
    k7NetworkPacket* packet = k7NetworkPacket::_NewObject();
    int value = 1;
    packet->SetProtocol(7);
    packet->WriteData(&value, sizeof(value));
    const unsigned char expected[] = {4, 0, 7, 0, 1, 0, 0, 0};
    bool ok = packet->GetPacketSize() == 8 && std::memcmp(packet->GetPacketBuffer(), expected, 8) == 0;
    packet->Release();
    std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
