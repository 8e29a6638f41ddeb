// The client sockets against the library's own server: an echo server made of k7NetworkSession
// subclasses (tests/k7ServerKit.h) on 127.0.0.1.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7ServerKit.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;
using k7servertest::EchoSession;
using k7servertest::Server;

namespace {

char kLoopback[] = "127.0.0.1";

// Frames of every size class: empty, small, around the read size, the largest.
std::vector<std::string> MixedFrames(int count, unsigned seed) {
    // One size per class, and the loop walks them in turn from an offset set by seed: with seed 1,
    // frame 0 carries 1 byte, frame 5 the largest payload and frame 6 none. The index relies on
    // exactly seven entries. The pattern seed differs per frame, so two non-empty frames can be
    // told apart by content as well as by id.
    const int sizes[] = {0, 1, 17, 300, 4000, 8907, k7NetworkPacket::kMaxDataSize};
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(Frame(static_cast<uint16_t>(i), Pattern(sizes[(i + seed) % 7], seed * 1000 + i)));
    return frames;
}

class EchoClient : public k7NetworkClientSocket {
public:
    std::vector<std::string> got;
    // Copies the bytes with their explicit size, so zero bytes inside a frame survive and the
    // whole frame, header included, can be compared with what was sent.
    void PacketParsing(k7NetworkPacket* packet) override {
        got.emplace_back(packet->GetPacketBuffer(), packet->GetPacketSize());
    }
};

// Cuts frames itself, as a host of the stream socket would.
class FramingClient : public k7NetworkClientSocket2 {
public:
    std::vector<std::string> got;
    // Returns the bytes consumed, or 0 while the frame is incomplete. With 200 bytes of a 304-byte
    // frame present it records nothing; with 350 present it records 304 and returns 304, leaving
    // the other 46 unconsumed. The length test comes first because the size can't be read from
    // fewer than 2 bytes.
    int PacketParsing(char* data, int length) override {
        if (length < 2)
            return 0;
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > length)
            return 0;
        got.emplace_back(data, static_cast<size_t>(frame));
        return frame;
    }
};

// Global because the callback is a plain function with no object to store into; a test has to
// clear it before connecting.
std::vector<std::string> g_TcpEchoes;
void CollectEcho(k7NetworkPacket* packet) { g_TcpEchoes.emplace_back(packet->GetPacketBuffer(), packet->GetPacketSize()); }

// Sends every frame (polling between sends) and expects the echoes back, whole and in order.
template <class Client>
void ExpectEchoesInOrder(Client& client, const std::vector<std::string>& frames) {
    for (const std::string& frame : frames) {
        ASSERT_EQ(client.SendPacketMessage(frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
        // Takes in echoes while still sending, so they don't pile up unread until the last frame
        // is out.
        client.SelectEvent();
    }
    ASSERT_TRUE(WaitUntil([&] {
        client.SelectEvent();
        // At least, not exactly: a surplus echo ends the wait and then fails the comparison below.
        return client.got.size() >= frames.size();
    }));
    EXPECT_EQ(client.got, frames);
}

TEST(ClientWithServer, PacketClientGetsEveryEchoInOrder) {
    Server<> server(4);
    EchoClient client;
    ASSERT_EQ(client.OnCreate(kLoopback, server.Port()), 1);
    ExpectEchoesInOrder(client, MixedFrames(60, 1));
}

TEST(ClientWithServer, ScrambledPacketComesBackScrambled) {
    Server<> server(2);
    EchoClient client;
    ASSERT_EQ(client.OnCreate(kLoopback, server.Port()), 1);
    k7NetworkPacket packet(21);
    packet.WriteData("under wraps", 11);
    // The server gets the packet already scrambled and echoes it as it is; the same key must
    // restore the text on the way back.
    packet.Encript(0x5151);
    ASSERT_EQ(client.SendPacketMessage(&packet), packet.GetPacketSize());
    ASSERT_TRUE(WaitUntil([&] {
        client.SelectEvent();
        return !client.got.empty();
    }));
    k7NetworkPacket back;
    back.CopyToBuffer(client.got[0].data(), static_cast<int>(client.got[0].size()), 0);
    ASSERT_EQ(back.Decript(0x5151), 1);
    EXPECT_EQ(std::string(back.GetFieldBuffer(), back.GetDataFieldSize()), "under wraps");
}

TEST(ClientWithServer, StreamClientCutsTheEchoesItself) {
    Server<> server(2);
    FramingClient client;
    ASSERT_EQ(client.OnCreate(kLoopback, server.Port()), 1);
    ExpectEchoesInOrder(client, MixedFrames(40, 2));
}

TEST(ClientWithServer, CallbackClientSendsThroughItsOnePacketBuffer) {
    Server<> server(2);
    g_TcpEchoes.clear();
    k7NetworkTCPSocket client;
    ASSERT_EQ(client.OnCreate(kLoopback, server.Port(), &CollectEcho, nullptr), 1);
    const std::vector<std::string> frames = MixedFrames(50, 3);
    size_t next = 0;
    // The wait condition also does the sending. Each pass polls first, which lets the previous
    // packet finish, then offers one frame; a refused frame is offered again on the next pass, so
    // order holds and none is skipped.
    ASSERT_TRUE(WaitUntil([&] {
        client.SelectEvent();
        if (next < frames.size()) {
            k7NetworkPacket packet;
            packet.CopyToBuffer(frames[next].data(), static_cast<int>(frames[next].size()), 0);
            if (client.SendMessage(&packet) == static_cast<int>(frames[next].size()))
                ++next;  // taken; -1 means the previous packet is still being written
        }
        return g_TcpEchoes.size() >= frames.size();
    }));
    EXPECT_EQ(g_TcpEchoes, frames);
}

// Several clients polled from one loop, as a test harness of a game would: nobody's echoes
// reach anybody else.
TEST(ClientWithServer, ManyClientsNeverMixUpTheirEchoes) {
    constexpr int kClients = 12;
    Server<> server(kClients);
    std::vector<std::unique_ptr<EchoClient>> clients;
    std::vector<std::vector<std::string>> sent(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<EchoClient>());
        ASSERT_EQ(clients.back()->OnCreate(kLoopback, server.Port()), 1);
        // Seeds 10 to 21 keep the contents apart: client 0 uses pattern seeds 10000 to 10029,
        // client 1 uses 11000 to 11029.
        sent[i] = MixedFrames(30, static_cast<unsigned>(i + 10));
    }
    // Interleaves the clients: everyone's frame of one round goes out before anyone's next.
    for (int round = 0; round < 30; ++round)
        for (int i = 0; i < kClients; ++i) {
            const std::string& frame = sent[i][round];
            ASSERT_EQ(clients[i]->SendPacketMessage(frame.data(), static_cast<int>(frame.size())),
                      static_cast<int>(frame.size()));
            clients[i]->SelectEvent();
        }
    ASSERT_TRUE(WaitUntil([&] {
        bool all = true;
        for (auto& c : clients) {
            // Polled outside the && below, so a client that lags behind doesn't stop the later
            // ones from being served.
            c->SelectEvent();
            all = all && c->got.size() >= 30;
        }
        return all;
    }));
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(clients[i]->got, sent[i]) << "client " << i;
}

// The server ends the session when a size word is over the limit: the client sees the close,
// ends closed, and connects again to a fresh session.
TEST(ClientWithServer, ServerCloseEndsTheClientCleanly) {
    Server<> server(2);
    EchoClient client;
    ASSERT_EQ(client.OnCreate(kLoopback, server.Port()), 1);
    // A header alone, with no payload after it: the size word by itself has to end the session.
    const std::string bad = FrameHeader(1, 0x7FFF);
    ASSERT_EQ(client.SendPacketMessage(bad.data(), 4), 4);
    ASSERT_TRUE(WaitUntil([&] {
        client.SelectEvent();
        return !client.IsConnected();
    }));
    // Reuses the same object without an explicit disconnect, so the close must have left it ready
    // to connect.
    ASSERT_EQ(client.OnCreate(kLoopback, server.Port()), 1);
    const std::string hello = Frame(2, "hello again");
    ASSERT_EQ(client.SendPacketMessage(hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
    ASSERT_TRUE(WaitUntil([&] {
        client.SelectEvent();
        return !client.got.empty();
    }));
    // got was never cleared, so a first entry equal to hello also shows that the bad header
    // produced no frame.
    EXPECT_EQ(client.got[0], hello);
}

}  // namespace
