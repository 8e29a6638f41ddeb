// k7NetworkTCPSocket against plain peers on 127.0.0.1: callback delivery, reassembly of frames
// split across reads, the held send buffer finished by later write events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;

namespace {

// Checks what the callback-style TCP client delivers, holds and sends when a test drives it by
// hand. Connected empties the shared g_Callback list, connects the client and accepts the peer.
// Packets then reach either RecordPacket, which fills that list, or the overridden PacketParsing,
// which fills parsed. A test sends from the peer and then calls SelectEvent, which dispatches
// OnReceive, OnSend and OnDestroy through the overrides of TracingSocket. Since g_Callback is
// global and emptied only when a Connected is built, two live fixtures would mix their packets.
char kLoopback[] = "127.0.0.1";

struct Delivery {
    std::string frame;
    // Can exceed the length of frame, because it also counts the bytes that followed the frame in
    // the same read.
    int received;
};
std::vector<Delivery> g_Callback;  // what the plain-function callback saw (one test at a time)

void RecordPacket(k7NetworkPacket* packet) {
    g_Callback.push_back({std::string(packet->GetPacketBuffer(), packet->GetPacketSize()), packet->GetReceivedSize()});
}

// Records the order of the dispatched operations and the packets PacketParsing got.
class TracingSocket : public k7NetworkTCPSocket {
public:
    std::vector<std::string> calls;
    std::vector<Delivery> parsed;

    // This and the next two overrides note their name before calling the base, so an operation is
    // recorded ahead of anything it triggers.
    void OnReceive() override {
        calls.push_back("receive");
        k7NetworkTCPSocket::OnReceive();
    }
    int OnSend() override {
        calls.push_back("send");
        return k7NetworkTCPSocket::OnSend();
    }
    int OnDestroy() override {
        calls.push_back("destroy");
        return k7NetworkTCPSocket::OnDestroy();
    }
    void PacketParsing(k7NetworkPacket* packet) override {
        parsed.push_back({std::string(packet->GetPacketBuffer(), packet->GetPacketSize()), packet->GetReceivedSize()});
    }
    int Held() const { return m_nRecvSize; }
    // Nonzero while a packet is held for later write events; SentSize tells how much of it has
    // already gone out.
    int SendSize() const { return m_nSendSize; }
    int SentSize() const { return m_nSentSize; }
    std::string SendBytes() const { return std::string(m_SendBuf, m_nSendSize); }
    bool Open() const { return m_Socket != K7_INVALID_SOCKET; }
    void* UserData() const { return m_pUserData; }
};

struct Connected {
    PeerListener listener;
    TracingSocket client;
    PeerConnection peer;
    explicit Connected(k7NetworkTCPSocket::PacketCallback callback = nullptr, int peerReceiveBuffer = 0)
        : listener(peerReceiveBuffer) {
        // Emptied for each fixture, so a test that builds one per loop round starts every round
        // with no packets.
        g_Callback.clear();
        EXPECT_EQ(client.OnCreate(kLoopback, listener.Port(), callback, this), 1);
        peer = listener.Accept();
    }
    // Polls before each check, because bytes sent by the peer may need more than one poll to
    // arrive.
    bool PollUntil(const std::function<bool()>& done) {
        return WaitUntil([&] {
            client.SelectEvent();
            return done();
        });
    }
};

TEST(TCPSocket, ThreeWholePacketsInOneReadReachTheCallbackInOrder) {
    Connected c(&RecordPacket);
    EXPECT_EQ(c.client.UserData(), &c);
    const std::vector<std::string> frames = {Frame(1, "one"), Frame(2, Pattern(100, 2)), Frame(3, "")};
    const std::string all = frames[0] + frames[1] + frames[2];
    c.peer.Send(all);
    c.client.SelectEvent();
    ASSERT_EQ(g_Callback.size(), 3u);
    // The frames take 7, 104 and 4 bytes, so the callbacks report 115, 108 and 4 received bytes.
    int remaining = static_cast<int>(all.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(g_Callback[i].frame, frames[i]);
        EXPECT_EQ(g_Callback[i].received, remaining);  // the packet holds the rest of the read
        remaining -= static_cast<int>(frames[i].size());
    }
    EXPECT_EQ(g_Callback.back().received, 4);
    EXPECT_EQ(c.client.Held(), 0);
    // A callback replaces PacketParsing; a packet goes to one of them, not both.
    EXPECT_TRUE(c.client.parsed.empty());
}

TEST(TCPSocket, WithoutCallbackPacketParsingGetsThePackets) {
    Connected c;
    c.peer.Send(Frame(7, "a") + Frame(8, "b"));
    c.client.SelectEvent();
    ASSERT_EQ(c.client.parsed.size(), 2u);
    EXPECT_EQ(c.client.parsed[1].frame, Frame(8, "b"));
    EXPECT_TRUE(g_Callback.empty());
    k7NetworkTCPSocket plain;  // the class's own handler does nothing
    k7NetworkPacket packet(1);
    plain.PacketParsing(&packet);
}

TEST(TCPSocket, FrameSplitAtEveryPointIsReassembled) {
    const std::string frame = Frame(0x0304, "cut anywhere, delivered once");
    const std::string next = Frame(5, "next");
    // Splits 1 to 3 cut the 4-byte header itself, before the size word is complete; later ones cut
    // the data.
    for (size_t split = 1; split < frame.size(); ++split) {
        SCOPED_TRACE("split after " + std::to_string(split) + " bytes");
        Connected c(&RecordPacket);
        c.peer.Send(frame.substr(0, split));
        c.client.SelectEvent();
        EXPECT_TRUE(g_Callback.empty());
        EXPECT_EQ(c.client.Held(), static_cast<int>(split));
        // The rest travels together with another frame, so reassembly has to stop exactly at the
        // end of the first one.
        c.peer.Send(frame.substr(split) + next);
        ASSERT_TRUE(c.PollUntil([&] { return g_Callback.size() == 2; }));
        EXPECT_EQ(g_Callback[0].frame, frame);
        EXPECT_EQ(g_Callback[1].frame, next);
        EXPECT_EQ(c.client.Held(), 0);
    }
}

TEST(TCPSocket, LargestFrameInThreePieces) {
    Connected c(&RecordPacket);
    const std::string largest = Frame(9, Pattern(k7NetworkPacket::kMaxDataSize, 5));
    c.peer.Send(largest.substr(0, 1000));
    c.client.SelectEvent();
    c.peer.Send(largest.substr(1000, 5000));
    c.client.SelectEvent();
    EXPECT_TRUE(g_Callback.empty());
    // The pieces are 1000, 5000 and 2912 bytes, together 8912: 4 of header and 8908 of data.
    c.peer.Send(largest.substr(6000));
    ASSERT_TRUE(c.PollUntil([&] { return !g_Callback.empty(); }));
    ASSERT_EQ(g_Callback.size(), 1u);
    EXPECT_EQ(g_Callback[0].frame, largest);
    EXPECT_EQ(g_Callback[0].received, 8912);
}

TEST(TCPSocket, ScrambledFrameArrivesWithItsFlag) {
    Connected c(&RecordPacket);
    k7NetworkPacket packet(12);
    packet.WriteData("hidden", 6);
    packet.Encript(99);
    c.peer.Send(std::string(packet.GetPacketBuffer(), packet.GetPacketSize()));
    c.client.SelectEvent();
    ASSERT_EQ(g_Callback.size(), 1u);
    // Rebuilt from the recorded bytes alone, so whatever Decript needs besides the number 99 must
    // have travelled in the frame.
    k7NetworkPacket got;
    got.CopyToBuffer(g_Callback[0].frame.data(), static_cast<int>(g_Callback[0].frame.size()), 0);
    EXPECT_EQ(got.Decript(99), 1);
    EXPECT_EQ(std::string(got.GetFieldBuffer(), got.GetDataFieldSize()), "hidden");
}

TEST(TCPSocket, SizeWordOverTheLimitClosesTheConnection) {
    Connected c(&RecordPacket);
    // The second header announces 32767 data bytes, over the limit of 8908, and none follow: the
    // header alone closes the connection. The whole frame ahead of it is still delivered.
    c.peer.Send(Frame(1, "ok") + FrameHeader(2, 0x7FFF));
    c.client.SelectEvent();
    ASSERT_EQ(g_Callback.size(), 1u);
    EXPECT_FALSE(c.client.Open());
    EXPECT_EQ(c.client.Held(), 0);
    EXPECT_TRUE(WaitUntil([&] { return c.peer.ClientClosed(); }));
}

// The last frame and the peer's close are both waiting: one poll reads the frame, writes (room to
// write) and then closes, once nothing is left unread.
TEST(TCPSocket, ReadWriteAndCloseRunInThatOrder) {
    Connected c(&RecordPacket);
    c.peer.Send(Frame(1, "final"));
    c.peer.ShutdownWrite();
    c.client.SelectEvent();  // reads what waits, then sees the close it came with
    EXPECT_EQ(c.client.calls, (std::vector<std::string>{"receive", "send", "destroy"}));
    ASSERT_EQ(g_Callback.size(), 1u);
    EXPECT_FALSE(c.client.Open());
    c.client.calls.clear();
    c.client.SelectEvent();  // closed: nothing is dispatched
    EXPECT_TRUE(c.client.calls.empty());
    EXPECT_EQ(c.client.OnDestroy(), 1);
}

TEST(TCPSocket, ReadOfZeroBytesDeliversNothing) {
    Connected c(&RecordPacket);
    c.peer.ShutdownWrite();
    // Called directly because a poll would answer the end of stream with OnDestroy instead of this
    // read.
    c.client.OnReceive();  // the peer's end of stream: a read of 0 bytes
    EXPECT_TRUE(g_Callback.empty());
    EXPECT_EQ(c.client.Held(), 0);
    EXPECT_TRUE(c.client.Open());  // the close event, not the read, closes
}

TEST(TCPSocket, SendMessageSizesAndTheOnePacketRule) {
    Connected c;
    k7NetworkPacket largest(1);
    const std::string data = Pattern(k7NetworkPacket::kMaxDataSize, 1);
    largest.WriteData(data.data(), static_cast<uint16_t>(data.size()));
    EXPECT_EQ(c.client.SendMessage(&largest), 8912);
    EXPECT_EQ(c.peer.ReadExactly(8912), Frame(1, data));

    k7NetworkPacket tooLong;  // a size word one byte over the largest frame
    const std::string header = FrameHeader(1, k7NetworkPacket::kMaxDataSize + 1);
    // Only the header is filled in: the size word, 8909, is enough for the refusal, and nothing
    // may stay held afterwards.
    tooLong.CopyToBuffer(header.data(), 4, 0);
    EXPECT_EQ(c.client.SendMessage(&tooLong), -1);
    EXPECT_EQ(c.client.SendSize(), 0);
}

// The peer stops reading: the held packet waits for write events, a second packet is refused
// meanwhile, and once the peer reads again the write events finish it without repeating a byte.
TEST(TCPSocket, FullSendBufferIsFinishedByLaterWriteEvents) {
    Connected c(nullptr, 4096);
    // On a blocking socket the loop below could wait forever in a send, since this same thread
    // does the peer's reading.
    c.client.SelectEvent();  // selected: non-blocking from now on
    std::string expected;
    int sequence = 0;
    // Stops at the first packet that could not be sent whole; the count only bounds the loop if
    // the connection never fills.
    for (; sequence < 100000 && c.client.SendSize() == 0; ++sequence) {
        k7NetworkPacket packet(static_cast<uint16_t>(sequence));
        const std::string data = Pattern(4000, sequence);
        packet.WriteData(data.data(), static_cast<uint16_t>(data.size()));
        ASSERT_EQ(c.client.SendMessage(&packet), 4004);  // taken, even when it is only held
        // The packet left held is included, since it was taken and its bytes must arrive too.
        expected += Frame(static_cast<uint16_t>(sequence), data);
    }
    ASSERT_NE(c.client.SendSize(), 0) << "the send buffer never filled";
    const int heldSize = c.client.SendSize();
    const int heldSent = c.client.SentSize();
    const std::string heldBytes = c.client.SendBytes();
    k7NetworkPacket second(0xFFFF);
    second.WriteData("refused", 7);
    // The refusal must leave size, progress and bytes untouched, or the half-sent frame would be
    // damaged. As this packet is not added to expected, any byte of it in the stream would show in
    // the final comparison.
    EXPECT_EQ(c.client.SendMessage(&second), -1);
    EXPECT_EQ(c.client.SendSize(), heldSize);
    EXPECT_EQ(c.client.SentSize(), heldSent);
    EXPECT_EQ(c.client.SendBytes(), heldBytes);

    std::string received;
    ASSERT_TRUE(WaitUntil([&] {
        // Reading first makes room in the connection, which gives the following poll its write
        // event.
        received += c.peer.ReadAvailable();
        c.client.SelectEvent();
        // SendSize reaching 0 only means the last byte left the client, so the peer's count is
        // checked as well.
        return c.client.SendSize() == 0 && received.size() >= expected.size();
    }));
    // Picks up bytes beyond the expected length, which a repeated send would leave behind.
    received += c.peer.ReadAvailable();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the stream differs from the frames taken";
}

TEST(TCPSocket, SendOnAClosedSocketIsReportedAndFreesTheBuffer) {
    TracingSocket closed;
    LogCapture log;
    k7NetworkPacket packet(1);
    EXPECT_EQ(closed.SendMessage(&packet), -1);
    // The tag names k7NetworkClientSocket although the object is a k7NetworkTCPSocket.
    EXPECT_TRUE(log.Contains("[k7NetworkClientSocket::OnSend]"));
    // If the failed packet stayed held, the one-packet rule would refuse the next one.
    EXPECT_EQ(closed.SendSize(), 0);
    EXPECT_EQ(closed.OnDestroy(), 1);
}

TEST(TCPSocket, ConnectFailuresAreReported) {
    TracingSocket client;
    LogCapture log;
    char notDotted[] = "no.such.name";  // never looked up: the connect itself fails
    EXPECT_EQ(client.OnCreate(notDotted, 80, nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("[k7NetworkClientSocket::OnConnectTo]"));
    RefusingPort refusing;
    // Otherwise the line of the first failure would satisfy the check after the second.
    log.Clear();
    EXPECT_EQ(client.OnCreate(kLoopback, refusing.Port(), nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("[k7NetworkClientSocket::OnConnectTo]"));
    EXPECT_FALSE(client.Open());
    PeerListener listener;
    // The same object can still connect after two failed attempts.
    EXPECT_EQ(client.OnCreate(kLoopback, listener.Port(), nullptr, nullptr), 1);
}

TEST(TCPSocket, GetNameGivesTheLocalEnd) {
    Connected c;
    k7SockAddrIn local{};
    c.client.GetName(&local);
    // 2 is AF_INET.
    EXPECT_EQ(local.sin_family, 2);
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr(kLoopback));
    EXPECT_NE(local.sin_port, 0);
    c.client.OnDestroy();
    c.client.GetName(&local);
    // The structure still held the old port, so 0 shows that GetName overwrites it for a closed
    // socket.
    EXPECT_EQ(local.sin_port, 0);
    c.client.GetName(nullptr);
}

TEST(TCPSocket, ReconnectStartsWithEmptyBuffers) {
    Connected c(&RecordPacket);
    // Three bytes are less than a header. If they survived the reconnect, the new frame would be
    // appended to them and its size word read from the wrong place.
    c.peer.Send(Frame(1, "cut").substr(0, 3));
    c.client.SelectEvent();
    ASSERT_EQ(c.client.Held(), 3);
    c.client.OnDestroy();
    ASSERT_EQ(c.client.OnCreate(kLoopback, c.listener.Port(), &RecordPacket, nullptr), 1);
    PeerConnection again = c.listener.Accept();
    again.Send(Frame(2, "fresh"));
    ASSERT_TRUE(c.PollUntil([&] { return !g_Callback.empty(); }));
    EXPECT_EQ(g_Callback[0].frame, Frame(2, "fresh"));
}

TEST(TCPSocket, CopyStartsClosedAndNeverClosesItsSource) {
    Connected c(&RecordPacket);
    {
        TracingSocket copy(c.client);
        EXPECT_FALSE(copy.Open());
        // The user data is copied even though the connection is not.
        EXPECT_EQ(copy.UserData(), &c);
    }
    // The copy is gone by now, so this frame arrives only if its destruction left the source's
    // socket open.
    c.peer.Send(Frame(4, "alive"));
    c.client.SelectEvent();
    EXPECT_EQ(g_Callback.size(), 1u);
}

}  // namespace

// Closed while a frame is still held in part: the peer gets every frame SendMessage took, whole,
// and then the end of the stream; never a cut frame.
TEST(TCPSocket, CloseRightAfterSendMessageDeliversTheWholeFrame) {
    Connected c(nullptr, 4096);
    c.client.SelectEvent();
    std::string expected;
    for (int sequence = 0; sequence < 100000 && c.client.SendSize() == 0; ++sequence) {
        k7NetworkPacket packet(static_cast<uint16_t>(sequence));
        const std::string data = Pattern(4000, sequence);
        packet.WriteData(data.data(), static_cast<uint16_t>(data.size()));
        ASSERT_EQ(c.client.SendMessage(&packet), 4004);
        expected += Frame(static_cast<uint16_t>(sequence), data);
    }
    ASSERT_NE(c.client.SendSize(), 0) << "the send buffer never filled";
    ASSERT_LT(c.client.SentSize(), c.client.SendSize());
    EXPECT_EQ(c.client.OnDestroy(), 1);
    std::string received;
    ASSERT_TRUE(WaitUntil([&] {
        received += c.peer.ReadAvailable();
        return received.size() >= expected.size() || c.peer.ClientClosed();
    }));
    received += c.peer.ReadAvailable();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the stream differs from the frames taken";
    EXPECT_TRUE(WaitUntil([&] { return c.peer.ClientClosed(); }));
}
