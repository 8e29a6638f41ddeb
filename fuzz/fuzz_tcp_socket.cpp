// k7NetworkTCPSocket's receive path against a loopback peer that writes the fuzz bytes in
// fuzz-chosen pieces (the client polls after some of them) and then closes in order. Frames go to the
// packet callback.
// Properties: the callback gets the stream's frames whole and in order, split ones reassembled,
// none lost (those that arrived with the close included), repeated or invented; each packet
// holds at least its own frame; a frame no packet holds ends the connection; the orderly close
// ends the connection.
#include "k7FuzzPeer.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7Network/k7NetworkTCPSocket.h"

namespace {

std::vector<std::string> g_Frames;  // the callback takes no user pointer

void OnPacket(k7NetworkPacket* packet) {
    k7fuzz::Check(packet->GetReceivedSize() >= packet->GetPacketSize(), "the packet holds its whole frame");
    g_Frames.emplace_back(packet->GetPacketBuffer(), static_cast<size_t>(packet->GetPacketSize()));
}

class ProbedSocket : public k7NetworkTCPSocket {
public:
    bool Connected() const { return m_Socket != K7_INVALID_SOCKET; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_Frames.clear();
    ProbedSocket client;
    char address[] = "127.0.0.1";
    k7fuzz::CheckClientReceives(
        data, size, 3 * k7NetworkTCPSocket::kBufferSize,
        [&](uint16_t port) { return client.OnCreate(address, port, &OnPacket, nullptr) == 1; },
        [&] { client.SelectEvent(); }, [&] { return client.Connected(); }, g_Frames);
    return 0;
}
