// The server session's receive path: the bytes of one connection arrive in reads of fuzz-chosen
// lengths, each landing in the free tail of the session's buffer as the completion port puts
// them, and a host parser cuts frames by their size word (refusing one that no packet holds, as
// a host disconnects such a peer). Each frame is also loaded into a packet, unscrambled and
// scrambled back.
// Properties: the parser is offered whole frames in stream order, none lost, cut, repeated or
// invented, up to the point where the connection ends; a frame of the largest size gets through;
// every offer lies inside the buffer; a packet's unscramble and scramble round trip is exact.
#include <cstring>

#include "k7FuzzSupport.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7Network/k7NetworkSession.h"

namespace {

constexpr uint32_t kKey = 0x1234567u;

class FramingSession : public k7NetworkSession {
public:
    std::vector<std::string> frames;
    bool refused = false;

    int PacketParsing(char* data, int count) override {
        k7fuzz::Check(data >= m_RecvBuf && data + count <= m_RecvBuf + kRecvBufferSize, "offer inside the buffer");
        k7fuzz::Check(count >= kHeaderSize, "an offer holds at least a header");
        int length = k7NetworkPacket::FrameSizeOf(data);
        if (length > k7NetworkPacket::kBufferSize) {
            refused = true;
            return 0;
        }
        if (count < length)
            return 0;
        frames.emplace_back(data, static_cast<size_t>(length));
        CheckPacketRoundTrip(data, length);
        return length;
    }

private:
    static void CheckPacketRoundTrip(const char* frame, int length) {
        k7NetworkPacket packet;
        packet.CopyToBuffer(frame, length, 0);
        k7fuzz::Check(packet.GetPacketSize() == length, "packet size is the frame's");
        if (packet.Decript(kKey)) {
            packet.Encript(kKey);
            k7fuzz::Check(std::memcmp(packet.GetPacketBuffer(), frame, static_cast<size_t>(length)) == 0,
                          "unscramble then scramble gives the frame back");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    k7fuzz::Chunker chunks(input, 2 * k7NetworkSession::kRecvBufferSize);
    FramingSession session;  // no connection: nothing is shut down or closed for real
    std::string fed;         // bytes the session took in, in order
    while (!session.refused) {
        std::string chunk = chunks.Next();
        if (chunk.empty())
            break;
        size_t offset = 0;
        while (offset < chunk.size() && !session.refused) {
            int room = k7NetworkSession::kRecvBufferSize - session.m_nRecvSize;
            if (room <= 0)
                break;  // the session shut its connection down: nothing more arrives
            size_t n = std::min(chunk.size() - offset, static_cast<size_t>(room));
            std::memcpy(session.m_RecvBuf + session.m_nRecvSize, chunk.data() + offset, n);
            session.Dispatch(static_cast<uint32_t>(n));
            fed.append(chunk, offset, n);
            offset += n;
        }
        if (session.m_nRecvSize >= k7NetworkSession::kRecvBufferSize)
            break;
    }
    k7fuzz::FrameCut expected = k7fuzz::CutFrames(fed, k7NetworkPacket::kBufferSize, k7NetworkSession::kHeaderSize);
    k7fuzz::Check(session.frames == expected.frames, "the frames offered are the stream's frames");
    k7fuzz::Check(session.refused == expected.refused, "an over-long frame is seen when it arrives");
    k7fuzz::Check(session.m_nRecvSize >= 0 && session.m_nRecvSize <= k7NetworkSession::kRecvBufferSize,
                  "held bytes within the buffer");
    return 0;
}
