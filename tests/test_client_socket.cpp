// k7NetworkClientSocket against plain peers on 127.0.0.1 that split, merge and corrupt frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;

namespace {

// Drives a polled client by hand against a loopback peer and compares what it delivered, what it
// still holds and whether it is open. Delivery happens inside the client's polls, so a test can
// send part of a frame, poll, look at the held bytes and then send the rest. The recording
// subclass copies packets as they come and opens the base class's receive state to the tests,
// while the fixture joins it to an accepted peer connection. The last test adds a reading thread,
// whose results may be touched after its join.
char kLoopback[] = "127.0.0.1";

// Records every packet with the number of the poll that delivered it.
class PacketClient : public k7NetworkClientSocket {
public:
    // One delivered packet: its bytes copied out of the packet, the size it reports as received,
    // and the number of the poll that was running, counted from 1.
    struct Delivery {
        std::string frame;
        int received;
        int poll;
    };
    std::vector<Delivery> got;
    std::function<void(k7NetworkPacket*)> onPacket;
    int polls = 0;

    // Runs inside SelectEvent. The record is made before onPacket is called, so a handler that
    // decrypts the packet in place or disconnects still leaves the frame as it arrived in got.
    void PacketParsing(k7NetworkPacket* packet) override {
        got.push_back({std::string(packet->GetPacketBuffer(), packet->GetPacketSize()), packet->GetReceivedSize(),
                       polls});
        if (onPacket)
            onPacket(packet);
    }
    // Counts before polling, so that packets delivered during the first call carry 1. A direct
    // SelectEvent call leaves the count alone.
    void Poll() {
        ++polls;
        SelectEvent();
    }
    int Held() const { return m_nRecvSize; }
    // Built from pointer and length because frames contain zero bytes, for example the high byte
    // of a small size word.
    std::string HeldBytes() const { return std::string(m_RecvBuffer, m_nRecvSize); }
    k7EventHandle Event() const { return m_hEvent; }
    // Gives the socket away (for SetSocket on another object); the event object stays here.
    k7SocketHandle TakeSocket() {
        k7SocketHandle socket = m_Socket;
        // Leaves the handle with one owner; otherwise two objects would hold the same socket and
        // either could close it under the other.
        m_Socket = K7_INVALID_SOCKET;
        return socket;
    }
};

// The member order matters: the listener must exist before the client can connect to its port, and
// the peer and client are destroyed before it.
struct Connected {
    PeerListener listener;
    PacketClient client;
    PeerConnection peer;
    Connected() {
        // Connect and accept can share one thread because the system completes the handshake from
        // the listen queue before Accept is called. EXPECT is used since the ASSERT macros return
        // from the function, which a constructor does not allow.
        EXPECT_EQ(client.OnCreate(kLoopback, listener.Port()), 1);
        peer = listener.Accept();
    }
    // Polls until the client has delivered count packets in all.
    bool PollUntilDelivered(size_t count) {
        // The condition does the polling itself. The count includes earlier deliveries, so a test
        // that already has one packet waits for 2, not 1.
        return WaitUntil([&] {
            client.Poll();
            return client.got.size() >= count;
        });
    }
};

TEST(ClientSocket, ConstructedClosed) {
    PacketClient client;
    EXPECT_EQ(client.IsConnected(), 0);
    EXPECT_EQ(client.Held(), 0);
    EXPECT_EQ(client.Event(), K7_INVALID_EVENT);
}

TEST(ClientSocket, EverySplitPointOfAFrameIsReassembled) {
    const std::string frame = Frame(0x0102, "split me at every byte");
    // The frame is 26 bytes (4 of header, 22 of data), so split runs from 1 to 25 and cuts inside
    // the size word, inside the identifier and inside the data. A new connection per split keeps
    // the cases apart.
    for (size_t split = 1; split < frame.size(); ++split) {
        SCOPED_TRACE("split after " + std::to_string(split) + " bytes");
        Connected c;
        c.peer.Send(frame.substr(0, split));
        ASSERT_TRUE(WaitUntil([&] {
            c.client.Poll();
            return c.client.Held() == static_cast<int>(split);
        }));
        EXPECT_TRUE(c.client.got.empty());
        EXPECT_EQ(c.client.HeldBytes(), frame.substr(0, split));
        c.peer.Send(frame.substr(split));
        ASSERT_TRUE(c.PollUntilDelivered(1));
        // One more poll shows that the finished frame is not delivered a second time.
        c.client.Poll();
        ASSERT_EQ(c.client.got.size(), 1u);
        EXPECT_EQ(c.client.got[0].frame, frame);
        EXPECT_EQ(c.client.Held(), 0);
    }
}

TEST(ClientSocket, SeveralFramesInOneReadAreDeliveredInOrderInOnePoll) {
    Connected c;
    const std::vector<std::string> frames = {Frame(1, "first"), Frame(2, ""), Frame(3, Pattern(300, 3))};
    // The frames are 9, 4 and 304 bytes and go out as one string of 317. The received size checked
    // below must be that of the single frame, not of the whole read.
    c.peer.Send(frames[0] + frames[1] + frames[2]);
    c.client.Poll();
    ASSERT_EQ(c.client.got.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(c.client.got[i].frame, frames[i]);
        EXPECT_EQ(c.client.got[i].poll, 1);
        EXPECT_EQ(c.client.got[i].received, static_cast<int>(frames[i].size()));
    }
    EXPECT_EQ(c.client.got[1].frame.size(), 4u);  // an empty data field is a frame too
    EXPECT_EQ(c.client.Held(), 0);
}

TEST(ClientSocket, ReadEndingWithOneByteOfASizeWordKeepsIt) {
    Connected c;
    const std::string next = Frame(5, "next");
    // With one byte of the size word the length of the next frame is not yet known, so the byte
    // has to be kept until the other 7 arrive.
    c.peer.Send(Frame(4, "whole") + next.substr(0, 1));
    c.client.Poll();
    ASSERT_EQ(c.client.got.size(), 1u);
    EXPECT_EQ(c.client.HeldBytes(), next.substr(0, 1));
    c.peer.Send(next.substr(1));
    ASSERT_TRUE(c.PollUntilDelivered(2));
    EXPECT_EQ(c.client.got[1].frame, next);
    EXPECT_EQ(c.client.Held(), 0);
}

TEST(ClientSocket, LargestFrameArrivesWhole) {
    Connected c;
    // The limit counts data bytes alone: 8908 of data plus the 4-byte header make 8912. The small
    // frame behind it shows that the stream is still cut at the right place afterwards.
    const std::string largest = Frame(9, Pattern(k7NetworkPacket::kMaxDataSize, 9));
    ASSERT_EQ(largest.size(), 8912u);
    const std::string after = Frame(10, "after");
    c.peer.Send(largest + after);
    ASSERT_TRUE(c.PollUntilDelivered(2));
    EXPECT_EQ(c.client.got[0].frame, largest);
    EXPECT_EQ(c.client.got[1].frame, after);
}

TEST(ClientSocket, ScrambledFrameArrivesWithItsFlagAndDecrypts) {
    k7NetworkPacket sent(77);
    sent.WriteData("secret body", 11);
    sent.Encript(0xBEEF);
    Connected c;
    std::string plain;
    c.client.onPacket = [&](k7NetworkPacket* packet) {
        // Byte 1 is the high byte of the size word, so 0x80 there is the word's top bit. Here the
        // word is 0x800B: masked with 0x7FFF it gives 11 data bytes, and with the header 15. Read
        // unmasked it would pass the size limit.
        EXPECT_TRUE(static_cast<uint8_t>(packet->GetPacketBuffer()[1]) & 0x80);
        EXPECT_EQ(packet->Decript(0xBEEF), 1);
        EXPECT_EQ(packet->GetProtocolID(), 77);
        plain.assign(packet->GetFieldBuffer(), packet->GetDataFieldSize());
    };
    c.peer.Send(std::string(sent.GetPacketBuffer(), sent.GetPacketSize()));
    ASSERT_TRUE(c.PollUntilDelivered(1));
    EXPECT_EQ(c.client.got[0].frame.size(), 15u);  // cut by the low 15 bits of the size word
    EXPECT_EQ(plain, "secret body");
}

TEST(ClientSocket, SizeWordOverTheLimitClosesAfterTheFramesBeforeIt) {
    Connected c;
    // Only the header of the second frame is sent, with a size word of 8909 against a limit of
    // 8908. The client must therefore close on the size word itself, without waiting for data, and
    // in the same poll that delivers the good frame.
    c.peer.Send(Frame(1, "good") + FrameHeader(2, k7NetworkPacket::kMaxDataSize + 1));
    c.client.Poll();
    ASSERT_EQ(c.client.got.size(), 1u);
    EXPECT_EQ(c.client.got[0].frame, Frame(1, "good"));
    EXPECT_EQ(c.client.IsConnected(), 0);
    EXPECT_EQ(c.client.Held(), 0);
    EXPECT_EQ(c.client.Event(), K7_INVALID_EVENT);
    EXPECT_TRUE(WaitUntil([&] { return c.peer.ClientClosed(); }));
    // The same object connects again and works.
    ASSERT_EQ(c.client.OnCreate(kLoopback, c.listener.Port()), 1);
    PeerConnection again = c.listener.Accept();
    again.Send(Frame(3, "again"));
    // The count is 2 because the record of the first connection's frame is still in got.
    ASSERT_TRUE(c.PollUntilDelivered(2));
    EXPECT_EQ(c.client.got[1].frame, Frame(3, "again"));
}

TEST(ClientSocket, PeerResetEndsClosedAndTheObjectConnectsAgain) {
    Connected c;
    c.peer.Reset();
    ASSERT_TRUE(WaitUntil([&] {
        c.client.Poll();
        return !c.client.IsConnected();
    }));
    EXPECT_EQ(c.client.Event(), K7_INVALID_EVENT);
    ASSERT_EQ(c.client.OnCreate(kLoopback, c.listener.Port()), 1);
    PeerConnection again = c.listener.Accept();
    // Sends on the new connection before any poll, so nothing left from the reset one may stand in
    // the way.
    ASSERT_EQ(c.client.SendPacketMessage("ping", 4), 4);
    EXPECT_EQ(again.ReadExactly(4), "ping");
}

TEST(ClientSocket, RefusedConnectLogsAndEndsClosed) {
    RefusingPort refusing;
    PacketClient client;
    LogCapture log;
    EXPECT_EQ(client.OnCreate(kLoopback, refusing.Port()), 0);
    EXPECT_TRUE(log.Contains("[k7NetworkClientSocket::OnConnectTo]"));
    EXPECT_EQ(client.IsConnected(), 0);
    EXPECT_EQ(client.Event(), K7_INVALID_EVENT);
    PeerListener listener;
    // Uses the overload that takes a numeric address, in the network byte order inet_addr returns,
    // on the object whose connect was just refused.
    uint32_t address = inet_addr(kLoopback);
    ASSERT_EQ(client.OnCreate(address, listener.Port()), 1);
    EXPECT_EQ(client.IsConnected(), 1);
}

TEST(ClientSocket, ClosedObjectPollsQuietlyAndSendReturnsZero) {
    PacketClient client;
    LogCapture log;
    client.SelectEvent();
    EXPECT_TRUE(log.Lines().empty());
    // A closed object answers 0 and logs nothing, unlike the -1 of a send refused on an open
    // connection.
    EXPECT_EQ(client.SendPacketMessage("x", 1), 0);
    EXPECT_TRUE(log.Lines().empty());
    client.DisConnect();
    client.OnDestroy();
    EXPECT_EQ(client.IsConnected(), 0);
}

TEST(ClientSocket, SendPacketWritesTheWholeFrame) {
    Connected c;
    k7NetworkPacket packet(0x0A0B);
    packet.WriteData("abc", 3);
    EXPECT_EQ(c.client.SendPacketMessage(&packet), 7);
    EXPECT_EQ(c.peer.ReadExactly(7), Frame(0x0A0B, "abc"));
    // Zero bytes to send also give 0, here with the connection open.
    EXPECT_EQ(c.client.SendPacketMessage("", 0), 0);
}

TEST(ClientSocket, HandlerThatDisconnectsStopsTheDelivery) {
    Connected c;
    // The disconnect happens in the middle of a delivery, while the second frame has already been
    // sent. That frame must be dropped with the held bytes rather than handed to a host that has
    // closed.
    c.client.onPacket = [&](k7NetworkPacket*) { c.client.DisConnect(); };
    c.peer.Send(Frame(1, "a") + Frame(2, "b"));
    c.client.Poll();
    EXPECT_EQ(c.client.got.size(), 1u);
    EXPECT_EQ(c.client.IsConnected(), 0);
    EXPECT_EQ(c.client.Held(), 0);
}

TEST(ClientSocket, AdoptedSocketIsPolledAndSends) {
    Connected c;
    PacketClient adopter;
    // The adopter needs an event object of its own, because TakeSocket hands over the socket
    // alone.
    ASSERT_EQ(adopter.SetSocket(c.client.TakeSocket()), 1);
    EXPECT_EQ(adopter.IsConnected(), 1);
    EXPECT_NE(adopter.Event(), K7_INVALID_EVENT);
    c.peer.Send(Frame(6, "to the adopter"));
    ASSERT_TRUE(WaitUntil([&] {
        adopter.Poll();
        return adopter.got.size() == 1;
    }));
    EXPECT_EQ(adopter.got[0].frame, Frame(6, "to the adopter"));
    EXPECT_EQ(adopter.SendPacketMessage("back", 4), 4);
    EXPECT_EQ(c.peer.ReadExactly(4), "back");
}

TEST(ClientSocket, CopyStartsClosedAndNeverClosesItsSource) {
    Connected c;
    {
        // Covers the copy constructor, and the assignment below covers operator=. Both objects end
        // with this block, so a copy that shared the source's handle would have closed it before
        // the checks that follow.
        PacketClient copy(c.client);
        EXPECT_EQ(copy.IsConnected(), 0);
        EXPECT_EQ(copy.Event(), K7_INVALID_EVENT);
        PacketClient assigned;
        assigned = c.client;
        EXPECT_EQ(assigned.IsConnected(), 0);
    }
    EXPECT_EQ(c.client.IsConnected(), 1);
    c.peer.Send(Frame(1, "still here"));
    ASSERT_TRUE(c.PollUntilDelivered(1));
    EXPECT_EQ(c.client.SendPacketMessage("ok", 2), 2);
    EXPECT_EQ(c.peer.ReadExactly(2), "ok");
}

// A peer that reads slowly through a small receive buffer: every frame the client reports as
// sent arrives whole, once and in order, even when a send can only write part of a frame (the
// rest goes out with later sends and polls).
TEST(ClientSocket, FullSendBufferNeverCutsOrRepeatsAFrame) {
    PeerListener listener(4096);
    PacketClient client;
    ASSERT_EQ(client.OnCreate(kLoopback, listener.Port()), 1);
    PeerConnection peer = listener.Accept();
    client.Poll();  // selected: the socket is non-blocking from now on

    constexpr int kFrames = 600;
    const int dataSize = 8000;
    // 600 frames of 8004 bytes, 4,802,400 in all, are far more than the peer's small receive
    // buffer takes, so sends can meet a full system.
    const size_t total = static_cast<size_t>(kFrames) * (dataSize + 4);
    std::string received;
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        // Sets the flag on every way out of the thread, also after a failed or timed-out read, so
        // the final wait ends without running to its deadline.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } done{readerDone};
        // Without a time limit on recv, a missing byte would block the reader for good and the
        // join with it.
        timeval wait{10, 0};
        ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char buffer[1500];
        while (received.size() < total) {
            ssize_t n = ::recv(peer.Fd(), buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    LogCapture log;  // refusals (system full, hold full) are logged; they are expected here
    int refused = 0;
    for (int i = 0; i < kFrames; ++i) {
        const std::string frame = Frame(static_cast<uint16_t>(i), Pattern(dataSize, i));
        int result;
        // Offers the same frame again after -1. This is correct only if a refused frame left no
        // bytes behind; a part already taken would appear twice in the stream. A closed connection
        // ends the loop.
        while ((result = client.SendPacketMessage(frame.data(), static_cast<int>(frame.size()))) == -1 &&
               client.IsConnected()) {
            ++refused;
            std::this_thread::yield();
        }
        // Not an ASSERT: returning here would destroy a thread that has not been joined, which
        // ends the whole program.
        EXPECT_EQ(result, static_cast<int>(frame.size()));
        if (result != static_cast<int>(frame.size()))
            break;
    }
    // The 30 seconds are longer than the reader's 10-second limit on one recv, so a stalled stream
    // ends the reader first.
    EXPECT_TRUE(WaitUntil([&] {
        client.Poll();  // sends what is still held
        return readerDone.load();
    }, std::chrono::seconds(30)));
    reader.join();
    ASSERT_EQ(received.size(), total);
    for (int i = 0; i < kFrames; ++i) {
        // Frame i starts at i * 8004, for example frame 2 at 16008. One lost or repeated byte
        // shifts what follows, so the first failing index shows where the stream went wrong.
        ASSERT_EQ(received.substr(static_cast<size_t>(i) * (dataSize + 4), dataSize + 4),
                  Frame(static_cast<uint16_t>(i), Pattern(dataSize, i)))
            << "frame " << i;
    }
    RecordProperty("refused_sends", refused);
    // Whether a send is refused depends on how the two threads run, so the log lines are required
    // only when it happened.
    if (refused > 0) {
        EXPECT_TRUE(log.Contains("[k7NetworkClientSocket::SendPacketMessage] lastError = 10035") ||
                    log.Contains("[k7NetworkClientSocket::SendPacketMessage] lastError = 10055"));
    }
}

}  // namespace
