// What the three polled TCP clients (packet, stream and callback socket) share: every byte that
// arrived before the peer's orderly close is delivered before the object closes, a reset ends
// the connection at once, and a packet whose size word passes its buffer is never sent. Each
// case runs on every class.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;

namespace {

char kLoopback[] = "127.0.0.1";

// One client class seen through what these tests need: connect, poll, send, what it delivered.
class Client {
public:
    virtual ~Client() = default;
    virtual bool Connect(uint16_t port) = 0;
    virtual void Poll() = 0;
    virtual bool Open() const = 0;
    // True when the class reports the packet as sent (or taken for sending).
    virtual bool Send(k7NetworkPacket* packet) = 0;
    std::string delivered;  // the bytes handed to the host, in order
};

class PacketSocketClient : public Client {
    struct Socket : k7NetworkClientSocket {
        std::string* sink = nullptr;
        void PacketParsing(k7NetworkPacket* packet) override {
            sink->append(packet->GetPacketBuffer(), static_cast<size_t>(packet->GetPacketSize()));
        }
    } m_Socket;

public:
    PacketSocketClient() { m_Socket.sink = &delivered; }
    bool Connect(uint16_t port) override { return m_Socket.OnCreate(kLoopback, port) == 1; }
    void Poll() override { m_Socket.SelectEvent(); }
    bool Open() const override { return m_Socket.IsConnected() == 1; }
    bool Send(k7NetworkPacket* packet) override { return m_Socket.SendPacketMessage(packet) > 0; }
};

// The host's parser takes every byte offered, at most one largest message per call.
class StreamSocketClient : public Client {
    struct Socket : k7NetworkClientSocket2 {
        std::string* sink = nullptr;
        int PacketParsing(char* data, int length) override {
            int taken = std::min(length, k7NetworkPacket::kBufferSize);
            sink->append(data, static_cast<size_t>(taken));
            return taken;
        }
    } m_Socket;

public:
    StreamSocketClient() { m_Socket.sink = &delivered; }
    bool Connect(uint16_t port) override { return m_Socket.OnCreate(kLoopback, port) == 1; }
    void Poll() override { m_Socket.SelectEvent(); }
    bool Open() const override { return m_Socket.IsConnected() == 1; }
    bool Send(k7NetworkPacket* packet) override { return m_Socket.SendPacketMessage(packet) > 0; }
};

class CallbackSocketClient : public Client {
    struct Socket : k7NetworkTCPSocket {
        std::string* sink = nullptr;
        void PacketParsing(k7NetworkPacket* packet) override {
            sink->append(packet->GetPacketBuffer(), static_cast<size_t>(packet->GetPacketSize()));
        }
        bool Open() const { return m_Socket != K7_INVALID_SOCKET; }
    } m_Socket;

public:
    CallbackSocketClient() { m_Socket.sink = &delivered; }
    bool Connect(uint16_t port) override { return m_Socket.OnCreate(kLoopback, port, nullptr, nullptr) == 1; }
    void Poll() override { m_Socket.SelectEvent(); }
    bool Open() const override { return m_Socket.Open(); }
    bool Send(k7NetworkPacket* packet) override { return m_Socket.SendMessage(packet) > 0; }
};

struct Kind {
    const char* name;
    std::function<std::unique_ptr<Client>()> make;
    const char* refusedFrameLog;  // the line logged for a frame too large to send; "" for none
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"k7NetworkClientSocket", [] { return std::make_unique<PacketSocketClient>(); },
         "[k7NetworkClientSocket::SendPacketMessage] lastError = 10040"},
        {"k7NetworkClientSocket2", [] { return std::make_unique<StreamSocketClient>(); },
         "[k7NetworkClientSocket2::SendPacketMessage] lastError = 10040"},
        {"k7NetworkTCPSocket", [] { return std::make_unique<CallbackSocketClient>(); }, ""},
    };
    return kinds;
}

// count frames of dataSize bytes each, numbered by their protocol identifier.
std::string Frames(int count, size_t dataSize) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += Frame(static_cast<uint16_t>(i + 1), Pattern(dataSize, static_cast<unsigned>(i)));
    return bytes;
}

// A client of the given kind connected to a plain peer.
struct Connected {
    PeerListener listener;
    std::unique_ptr<Client> client;
    PeerConnection peer;
    explicit Connected(const Kind& kind) : client(kind.make()) {
        EXPECT_TRUE(client->Connect(listener.Port()));
        peer = listener.Accept();
    }
    // Polls until the client has closed; false when it is still open at the deadline.
    bool PollUntilClosed() {
        return WaitUntil([&] {
            client->Poll();
            return !client->Open();
        });
    }
};

// The peer's frames and its FIN are all in the client's system before the first poll: more
// bytes than one read takes, so the close must wait for the reads that follow.
TEST(ClientShared, EveryByteBeforeAnOrderlyCloseIsDelivered) {
    struct Case {
        int frames;
        size_t dataSize;
    };
    const std::vector<Case> cases = {{5, 4000}, {1, 0}, {3, k7NetworkPacket::kMaxDataSize}, {40, 100}};
    for (const Kind& kind : Kinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + std::to_string(c.frames) + " frames of " +
                         std::to_string(c.dataSize) + " data bytes");
            Connected connected(kind);
            const std::string sent = Frames(c.frames, c.dataSize);
            connected.peer.Send(sent);
            connected.peer.ShutdownWrite();
            connected.peer.Close();
            ASSERT_TRUE(connected.PollUntilClosed());
            EXPECT_EQ(connected.client->delivered.size(), sent.size());
            EXPECT_TRUE(connected.client->delivered == sent) << "the delivered bytes differ from the sent";
        }
    }
}

// A peer that sends an urgent (out-of-band) byte between two frames: the byte is not part of the
// stream, and the frame after it is still delivered before the close.
TEST(ClientShared, FrameAfterAnUrgentByteIsDelivered) {
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        Connected connected(kind);
        const std::string before = Frame(1, "before the urgent byte");
        const std::string after = Frame(2, "after the urgent byte");
        connected.peer.Send(before);
        ASSERT_EQ(::send(connected.peer.Fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
        connected.peer.Send(after);
        connected.peer.ShutdownWrite();
        ASSERT_TRUE(connected.PollUntilClosed());
        EXPECT_EQ(connected.client->delivered, before + after);
    }
}

// The peer resets with bytes still unread on the client, and a send of the client meets the reset
// first (so no error is left pending for the poll to see): the next poll still ends the
// connection at once, without first reading every waiting byte. What the client delivered is
// the start of the stream, unchanged. (The event poll's own view of a reset with bytes waiting
// is covered with the platform layer's tests.)
TEST(ClientShared, ResetEndsAtOnce) {
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        Connected connected(kind);
        const std::string sent = Frames(5, 4000);
        connected.peer.Send(sent);
        connected.peer.Reset();
        LogCapture log;  // the failed send is logged
        k7NetworkPacket probe(1);
        probe.WriteData("?", 1);
        ASSERT_TRUE(WaitUntil([&] { return !connected.client->Send(&probe); }));
        connected.client->Poll();
        EXPECT_FALSE(connected.client->Open());
        const std::string& got = connected.client->delivered;
        EXPECT_LT(got.size(), sent.size());
        EXPECT_TRUE(got == sent.substr(0, got.size()));
    }
}

// A packet loaded from a peer's bytes may carry any size word: one past the buffer is refused,
// nothing of it (nor of the memory after the packet) reaches the wire, and the connection stays.
TEST(ClientShared, FrameLargerThanThePacketBufferIsRefused) {
    for (const Kind& kind : Kinds()) {
        for (uint16_t sizeWord : {uint16_t{k7NetworkPacket::kMaxDataSize + 1}, uint16_t{0x7FFF}, uint16_t{0xFFFF}}) {
            SCOPED_TRACE(std::string(kind.name) + ": size word " + std::to_string(sizeWord));
            Connected connected(kind);
            const std::string header = FrameHeader(7, sizeWord);
            k7NetworkPacket oversize;
            oversize.CopyToBuffer(header.data(), static_cast<int>(header.size()), 0);
            ASSERT_GT(oversize.GetPacketSize(), k7NetworkPacket::kBufferSize);
            LogCapture log;
            EXPECT_FALSE(connected.client->Send(&oversize));
            if (*kind.refusedFrameLog)
                EXPECT_TRUE(log.Contains(kind.refusedFrameLog));
            else
                EXPECT_TRUE(log.Lines().empty());
            EXPECT_TRUE(connected.client->Open());

            k7NetworkPacket next(8);
            next.WriteData("next", 4);
            EXPECT_TRUE(connected.client->Send(&next));
            EXPECT_EQ(connected.peer.ReadExactly(8), Frame(8, "next"));
            connected.client.reset();  // closes: the peer reads to the end of the stream
            EXPECT_EQ(connected.peer.ReadExactly(1), "");
        }
    }
}

}  // namespace
