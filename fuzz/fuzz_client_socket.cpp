// k7NetworkClientSocket's receive path against a loopback peer that writes the fuzz bytes in
// fuzz-chosen pieces (the client polls after some of them) and then closes in order.
// Properties: PacketParsing gets the stream's frames whole and in order, none lost (those that
// arrived with the close included), cut, repeated or invented; a frame no packet holds ends the
// connection; the orderly close ends the connection.
#include "k7FuzzPeer.h"
#include "k7Network/k7NetworkClientSocket.h"
#include "k7Network/k7NetworkPacket.h"

namespace {

class RecordingClient : public k7NetworkClientSocket {
public:
    std::vector<std::string> frames;
    void PacketParsing(k7NetworkPacket* packet) override {
        frames.emplace_back(packet->GetPacketBuffer(), static_cast<size_t>(packet->GetPacketSize()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordingClient client;
    char address[] = "127.0.0.1";
    k7fuzz::CheckClientReceives(
        data, size, 3 * k7NetworkClientSocket::kReadSize, [&](uint16_t port) { return client.OnCreate(address, port) == 1; },
        [&] { client.SelectEvent(); }, [&] { return client.IsConnected() != 0; }, client.frames);
    return 0;
}
