// k7NetworkClientSocket2's receive path against a loopback peer that writes the fuzz bytes in
// fuzz-chosen pieces (the client polls after some of them) and then closes in order. The host parser
// cuts frames by their size word and refuses (a negative result) a frame no packet holds.
// Properties: the parser is offered the stream's bytes in order, from where it left off, inside
// the receive buffer, so it cuts the stream's frames whole and in order, none lost (those that
// arrived with the close included) or repeated; the orderly close ends the connection.
#include "k7FuzzPeer.h"
#include "k7Network/k7NetworkClientSocket2.h"
#include "k7Network/k7NetworkPacket.h"

namespace {

class FramingClient : public k7NetworkClientSocket2 {
public:
    std::vector<std::string> frames;
    int PacketParsing(char* data, int length) override {
        k7fuzz::Check(data >= m_RecvBuffer && length > 0 && data + length <= m_RecvBuffer + kRecvBufferSize,
                      "offer inside the buffer");
        if (length < 2)
            return 0;
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > k7NetworkPacket::kBufferSize)
            return -1;
        if (length < frame)
            return 0;
        frames.emplace_back(data, static_cast<size_t>(frame));
        return frame;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FramingClient client;
    char address[] = "127.0.0.1";
    k7fuzz::CheckClientReceives(
        data, size, 3 * k7NetworkClientSocket2::kReadSize, [&](uint16_t port) { return client.OnCreate(address, port) == 1; },
        [&] { client.SelectEvent(); }, [&] { return client.IsConnected() != 0; }, client.frames);
    return 0;
}
