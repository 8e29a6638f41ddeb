// Builds a packet, scrambles it, reads it back, and prints the frame as it travels on the wire.
#include <k7Network/k7Network.h>

#include <cstdio>

#include "k7CommandLine.h"

static void PrintFrame(const char* title, const k7NetworkPacket& packet) {
    std::printf("%-10s", title);
    // Read as unsigned so that a byte of 0x80 or more prints as two digits; a signed char would be
    // sign-extended, 0x80 showing as ffffff80.
    auto* bytes = reinterpret_cast<const unsigned char*>(packet.GetPacketBuffer());
    for (int i = 0; i < packet.GetPacketSize(); ++i)
        std::printf(" %02x", bytes[i]);
    std::printf("\n");
}

int main(int argc, char** argv) {
    k7cli::CommandLine("packet_demo",
                       "Builds a packet and prints its frame as it travels on the wire, plain and scrambled,\n"
                       "then descrambles it and reads the data back. It takes no arguments.\n")
        .ParseOrExit(argc, argv);
    k7NetworkRegisterMetas();
    k7NetworkPacket* packet = k7NetworkPacket::_NewObject();
    packet->SetProtocol(7);
    const char text[] = "hello";
    // sizeof counts the terminating zero, so 6 bytes go in for "hello" and the text read back is
    // already a C string.
    packet->WriteData(text, sizeof(text));
    PrintFrame("plain", *packet);
    packet->Encript(0x1234);
    PrintFrame("scrambled", *packet);
    // Takes the same value as Encript and comes before ReadData, which would otherwise copy out
    // scrambled bytes.
    packet->Decript(0x1234);
    char back[sizeof(text)] = {};
    packet->ReadData(back, sizeof(back));
    std::printf("protocol %u, %d-byte frame, body \"%s\"\n", packet->GetProtocolID(), packet->GetPacketSize(), back);
    packet->Release();
    return 0;
}
