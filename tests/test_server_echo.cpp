// The whole server end to end on loopback: a framed echo host and plain clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "k7ServerKit.h"

using k7servertest::Client;
using k7servertest::EchoSession;
using k7servertest::Server;
using k7test::Frame;
using k7test::Pattern;

// Two workers serve 300 connections while four driver threads write and compare. Each driver takes
// every fourth client (driver 1 has 1, 5, 9 and so on), so no client is shared between threads and
// none needs a lock.
TEST(ServerEcho, HundredsOfClientsEachGetTheirOwnEchoesInOrder) {
    constexpr int kClients = 300, kRounds = 20, kPipeline = 4;
    Server<> server(kClients, 2);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(server.WaitForCount(kClients));

    std::vector<std::thread> drivers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        drivers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = t; i < kClients; i += 4) {
                    // Four frames go out in one write, so the replies must also come back in
                    // order. Data sizes run from 1 to 700 bytes: client 60 in round 0 starts with
                    // 1 + 780 % 700 = 81. The pattern seed differs for each client, round and
                    // position (client 2, round 3, position 1 gives 2031), so an echo that is
                    // swapped or belongs to another client does not match.
                    std::string sent;
                    for (int p = 0; p < kPipeline; ++p)
                        sent += Frame(static_cast<uint16_t>(i), Pattern(1 + (i * 13 + round * 7 + p) % 700, i * 1000 + round * 10 + p));
                    clients[i]->Write(sent);
                    if (clients[i]->ReadExactly(sent.size()) != sent)
                        ++failures;
                }
            }
        });
    }
    for (std::thread& d : drivers)
        d.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.SessionCount(), kClients);
    // Destroying the clients ends their connections, and the count must then fall to 0 without any
    // call by the host.
    clients.clear();
    EXPECT_TRUE(server.WaitForCount(0));
}

// The frame is 44 bytes, a 4-byte header and 40 of data, so the splits run from 1 to 43 and the
// first three cut the header itself. The server has to keep the first part until the rest comes.
TEST(ServerEcho, AFrameSplitAtEveryPointIsReassembled) {
    Server<> server(2);
    Client client(server.Port());
    const std::string frame = Frame(7, Pattern(40, 3));
    for (size_t split = 1; split < frame.size(); ++split) {
        client.Write(frame.substr(0, split));
        // Without this wait TCP could join the two writes, and the server might read a whole frame
        // at once, leaving the split untested.
        client.WaitDelivered();
        client.Write(frame.substr(split));
        ASSERT_EQ(client.ReadExactly(frame.size()), frame) << "split at " << split;
    }
    // Byte by byte, and two frames glued with the second one cut.
    for (char byte : frame) {
        client.Write(std::string(1, byte));
        client.WaitDelivered();
    }
    EXPECT_EQ(client.ReadExactly(frame.size()), frame);
    const std::string two = frame + Frame(8, Pattern(9, 4));
    // The first write is 47 bytes: the whole first frame and 3 of the second one's 4 header bytes.
    // The parser must consume the first 44 and keep the 3 for the next read.
    client.Write(two.substr(0, frame.size() + 3));
    client.WaitDelivered();
    client.Write(two.substr(frame.size() + 3));
    EXPECT_EQ(client.ReadExactly(two.size()), two);
}

// The largest frame is 8912 bytes, header included. A 5-byte frame follows directly behind it, so
// the end of one and the start of the other can share a read. Five rounds on one connection show
// that the space is freed for reuse.
TEST(ServerEcho, FramesOfTheLargestSizeGoThrough) {
    Server<> server(2);
    Client client(server.Port());
    const std::string largest = Frame(1, Pattern(k7NetworkPacket::kMaxDataSize, 5));
    ASSERT_EQ(largest.size(), 8912u);
    for (int i = 0; i < 5; ++i) {
        client.Write(largest + Frame(2, "x"));
        ASSERT_EQ(client.ReadExactly(largest.size() + 5), largest + Frame(2, "x")) << i;
    }
}

// A host parser that never finds a whole message: once the buffer is full the connection ends
// instead of hanging, and the session is free again.
class StuckSession : public k7NetworkSession {
public:
    // Returning 0 means that no whole message is there yet, so nothing is consumed and the
    // received bytes pile up.
    int PacketParsing(char*, int) override { return 0; }
};

TEST(ServerEcho, AFullBufferThatCannotBeParsedEndsTheConnection) {
    Server<StuckSession> server(1);
    Client client(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    // 9000 bytes is more than the largest frame of 8912, so a session that consumes nothing runs
    // out of room.
    client.Write(Pattern(9000, 1));
    EXPECT_TRUE(client.WaitClosedByServer());
    EXPECT_TRUE(server.WaitForCount(0));
    Client next(server.Port());  // the one session serves the next connection
    EXPECT_TRUE(server.WaitForCount(1));
}

TEST(ServerEcho, GarbageOrAnOversizedSizeWordEndsOnlyThatConnection) {
    Server<> server(4);
    Client good(server.Port());
    // The first case overwrites the two size bytes of an empty frame with FF 7F, which is 32767
    // with the low byte first and far above the 8912-byte limit. The second sends 20000 patterned
    // bytes without any framing.
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        {"size word over the limit", Frame(1, "") .replace(0, 2, "\xFF\x7F") + Pattern(100, 2)},
        {"random garbage", Pattern(20000, 9)},
    };
    for (const Case& c : cases) {
        Client bad(server.Port());
        // The good client accounts for one session throughout, so 2 means that the bad one is
        // connected and 1 that only its session was given back.
        ASSERT_TRUE(server.WaitForCount(2)) << c.name;
        bad.Write(c.bytes);
        EXPECT_TRUE(bad.WaitClosedByServer()) << c.name;
        EXPECT_TRUE(server.WaitForCount(1)) << c.name;
        const std::string frame = Frame(3, "still served");
        good.Write(frame);
        EXPECT_EQ(good.ReadExactly(frame.size()), frame) << c.name;
    }
}

TEST(ServerEcho, AnIdlePeerHoldsItsSessionWithoutHarm) {
    Server<> server(3);
    Client idle(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    Client busy(server.Port());
    for (int i = 0; i < 50; ++i) {
        const std::string frame = Frame(4, Pattern(i + 1, i));
        busy.Write(frame);
        ASSERT_EQ(busy.ReadExactly(frame.size()), frame);
    }
    EXPECT_EQ(server.SessionCount(), 2);
    // Nothing may reach the idle client: any byte here would be an echo meant for the busy one.
    EXPECT_EQ(idle.ReadAvailable(), "");
    idle.Close();
    EXPECT_TRUE(server.WaitForCount(1));
}

// There is only one session, so each round can connect only if the reset before it released that
// session.
TEST(ServerEcho, AResetInTheMiddleOfAFrameFreesTheSession) {
    Server<> server(1);
    for (int i = 0; i < 3; ++i) {
        Client client(server.Port());
        ASSERT_TRUE(server.WaitForCount(1)) << i;
        const std::string frame = Frame(5, Pattern(300, i));
        client.Write(frame.substr(0, 150));
        // The reset may discard bytes still on their way, so the 150 bytes of the 304-byte frame
        // must arrive first for the server to be holding half a frame.
        client.WaitDelivered();
        client.Reset();
        ASSERT_TRUE(server.WaitForCount(0)) << i;
    }
    Client last(server.Port());
    const std::string frame = Frame(6, "after resets");
    last.Write(frame);
    // An exact echo also shows that no half frame from an earlier connection was left in the
    // session's buffer.
    EXPECT_EQ(last.ReadExactly(frame.size()), frame);
}

TEST(ServerEcho, MoreConnectionsThanSessionsAreClosedAtOnce) {
    Server<> server(2);
    Client a(server.Port()), b(server.Port());
    ASSERT_TRUE(server.WaitForCount(2));
    Client extra(server.Port());
    EXPECT_TRUE(extra.WaitClosedByServer());
    EXPECT_EQ(server.SessionCount(), 2);
    const std::string frame = Frame(1, "ok");
    a.Write(frame);
    EXPECT_EQ(a.ReadExactly(frame.size()), frame);
    b.Close();
    // The new client must not connect before b's session is free, or it would be refused just as
    // the extra one was.
    ASSERT_TRUE(server.WaitForCount(1));
    Client again(server.Port());
    EXPECT_TRUE(server.WaitForCount(2));
    again.Write(frame);
    EXPECT_EQ(again.ReadExactly(frame.size()), frame);
}

TEST(ServerEcho, APeerThatStopsReadingIsCutOffAndOthersAreServed) {
    k7NetworkSession::SetSendLimits(1u << 20, 500);
    struct Defaults {
        ~Defaults() { k7NetworkSession::SetSendLimits(1u << 20, 30000); }
    } defaults;
    Server<> server(4);
    Client slow(server.Port());
    ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, "\x00\x10\x00\x00", 4);
    Client good(server.Port());
    ASSERT_TRUE(server.WaitForCount(2));
    const std::string frame = Frame(9, Pattern(8000, 1));
    // The slow peer sends without ever reading: the server's queue for it fills, its echoes are
    // refused, and once it has taken nothing for the stall limit it is cut.
    std::thread flooder([&] {
        std::string burst;
        for (int i = 0; i < 64; ++i)
            burst += frame;
        for (int i = 0; i < 200 && !slow.ClientClosed(); ++i)
            if (!slow.Write(burst))
                break;
    });
    EXPECT_TRUE(server.WaitForCount(1));
    flooder.join();
    EXPECT_EQ(k7servertest::Read(server).closedBySlowPeer, 1u);
    const std::string small = Frame(1, "fine");
    good.Write(small);
    EXPECT_EQ(good.ReadExactly(small.size()), small);
}

// Every echo fits in what the system buffers for the peer, so the server's own queue stays
// empty while the bytes wait in the system: the peer that takes none of them is still cut off
// within a second of the stall limit and counted as a slow peer, whatever the number of workers
// and of bytes held. (The system gives such a connection up without telling the peer, which is
// reading nothing anyway: only the server's side is looked at.)
struct HeldInSystem {
    int workers;
    int frames;  // echoes of 2 KB the peer never reads
};

class ServerEchoHeldInSystem : public ::testing::TestWithParam<HeldInSystem> {};

TEST_P(ServerEchoHeldInSystem, APeerThatStopsReadingIsCutOffWithinTheStallLimit) {
    constexpr int kStallMs = 500;
    k7NetworkSession::SetSendLimits(1u << 20, kStallMs);
    struct Defaults {
        ~Defaults() { k7NetworkSession::SetSendLimits(1u << 20, 30000); }
    } defaults;
    Server<> server(2, GetParam().workers);
    Client slow(server.Port());
    int smallest = 1;
    ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
    ASSERT_TRUE(server.WaitForCount(1));
    const std::string frame = Frame(9, Pattern(2000, 3));
    for (int i = 0; i < GetParam().frames; ++i)
        ASSERT_TRUE(slow.Write(frame));
    const auto sent = [&] { return k7servertest::Read(server).framesSent == static_cast<uint64_t>(GetParam().frames); };
    ASSERT_TRUE(k7test::WaitUntil(sent)) << "the echoes were not written";
    const auto written = std::chrono::steady_clock::now();
    EXPECT_EQ(k7servertest::Read(server).queuedBytes, 0) << "the echoes should wait in the system, not in the server";
    EXPECT_TRUE(server.WaitForCount(0)) << "a peer that took nothing for the stall limit is still connected";
    const auto cutMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written).count();
    ::testing::Test::RecordProperty("cut_after_ms", static_cast<int>(cutMs));
    EXPECT_LT(cutMs, kStallMs + 1000) << "cut too late";
    EXPECT_EQ(k7servertest::Read(server).closedBySlowPeer, 1u);
    EXPECT_EQ(k7servertest::Read(server).closedByPeer, 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, ServerEchoHeldInSystem,
                         ::testing::Values(HeldInSystem{2, 8}, HeldInSystem{8, 8}, HeldInSystem{16, 8},
                                           HeldInSystem{8, 126}, HeldInSystem{16, 126}),
                         [](const auto& info) {
                             return std::to_string(info.param.workers) + "Workers" + std::to_string(info.param.frames * 2) + "KB";
                         });

namespace {

// Clients use their index, 0 to 23, as protocol, so this value cannot be mistaken for an echo.
constexpr uint16_t kHostProtocol = 0xFFFF;

// Reads one frame; empty when the connection ended.
std::string ReadFrame(Client& client) {
    std::string header = client.ReadExactly(4);
    if (header.size() < 4)
        return "";
    // FrameSizeOf counts the 4 header bytes that were already read, so an 11-byte frame leaves 7
    // to read.
    std::string body = client.ReadExactly(k7NetworkPacket::FrameSizeOf(header.data()) - 4);
    return header + body;
}

// The protocol is in bytes 2 and 3, low byte first: 34 12 gives 0x1234. The casts to uint8_t keep
// a byte such as FF from being sign-extended where char is signed. The frame must hold at least 4
// bytes, so callers rule out an empty one first.
uint16_t ProtocolOf(const std::string& frame) {
    return static_cast<uint16_t>(static_cast<uint8_t>(frame[2]) | (static_cast<uint8_t>(frame[3]) << 8));
}

}  // namespace

// Clients check that every frame they get back is their own echo or a frame the host sent to
// whichever peer the session serves: bytes of another connection would show.
TEST(ServerEcho, HostDisconnectsWhileWorkersDispatchAndOthersSend) {
    // With 24 clients for 16 sessions, some are refused and freed sessions are soon lent again,
    // which is when bytes could reach the wrong peer.
    constexpr int kSessions = 16, kClients = 24;
    Server<> server(kSessions, 3, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, echoed{0}, cuts{0};

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(c);
            while (!stop) {
                Client client(server.Port());
                for (int i = 0; i < 50 && !stop; ++i) {
                    // The data is 16 to 79 copies of one letter, 'A' for client 0 up to 'X' for
                    // client 23, so foreign bytes show up in the comparison.
                    const std::string frame = Frame(static_cast<uint16_t>(c), std::string(16 + random() % 64, static_cast<char>('A' + c)));
                    client.Write(frame);
                    std::string back;
                    do
                        back = ReadFrame(client);
                    while (!back.empty() && ProtocolOf(back) == kHostProtocol);
                    if (back.empty())
                        break;  // cut by the host (or refused: every session was busy)
                    if (back != frame)
                        ++wrong;
                    ++echoed;
                }
            }
        });
    }
    // The host cuts sessions from its own thread, and another host thread sends on them.
    std::thread cutter([&] {
        std::mt19937 random(99);
        while (!stop) {
            // The session is picked at random and may be idle or already cut, so cuts counts calls
            // and not connections ended.
            server.Manager()->DisConnectSession(server.Session(random() % kSessions), 1);
            ++cuts;
        }
    });
    std::thread sender([&] {
        std::mt19937 random(7);
        // Only this thread uses the packet, so it is built once and sent again and again.
        k7NetworkPacket packet(kHostProtocol);
        packet.WriteData("host", 4);
        while (!stop)
            server.Session(random() % kSessions)->SendMessage(&packet);
    });
    EXPECT_TRUE(k7test::WaitUntil([&] { return echoed.load() > 5000 && cuts.load() > 1000; }, std::chrono::seconds(60)));
    stop = true;
    cutter.join();
    sender.join();
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The threads that connect are joined by now, so no new connection can raise the count again
    // before it is checked.
    server.Manager()->DisConnectAllSession();
    EXPECT_EQ(server.SessionCount(), 0);
}

TEST(ServerEcho, StoppingUnderLoadJoinsEverythingAndLeavesTheSessions) {
    Server<> server(40, 2, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::vector<std::unique_ptr<Client>> connections;
    for (int c = 0; c < 20; ++c)
        connections.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(server.WaitForCount(20));
    for (int c = 0; c < 20; ++c) {
        clients.emplace_back([&, c] {
            const std::string frame = Frame(1, Pattern(100, c));
            std::string burst;
            for (int i = 0; i < 20; ++i)
                burst += frame;
            std::string unsent;
            while (!stop) {  // never blocks for long: once the workers stop, nobody reads the other end
                if (unsent.empty())
                    unsent = burst;
                const size_t before = unsent.size();
                connections[c]->TryWriteOn(unsent);  // a burst the socket took in part goes on where it was cut
                if (connections[c]->ReadAvailable().empty() && unsent.size() == before) {
                    pollfd ready{connections[c]->Fd(), POLLIN | POLLOUT, 0};
                    ::poll(&ready, 1, 5);  // neither way moved: no spinning against the workers for the cores
                }
            }
        });
    }
    struct StopAndJoin {  // also when an assertion below ends the test early, before the connections go
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~StopAndJoin() {
            stop = true;
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } stopAndJoin{stop, clients};
    const long before = EchoSession::s_nMessages.load();
    ASSERT_TRUE(k7test::WaitUntil([&] { return EchoSession::s_nMessages.load() > before + 1000; }));
    server.Stop();  // acceptor and workers stop and are joined here
    EXPECT_EQ(server.SessionCount(), 20);  // the sessions stay connected for the host
    int active = 0;
    for (int i = 0; i < 40; ++i)
        active += server.Session(i)->GetIsActive();
    EXPECT_EQ(active, 20);
    stop = true;
    for (std::thread& t : clients)
        t.join();
    server.Manager()->DisConnectAllSession();
    EXPECT_EQ(server.SessionCount(), 0);
    for (auto& c : connections)
        EXPECT_TRUE(c->WaitClosedByServer());
}

namespace {

// A kick that names the connection (the handle GetConnection gave) ends that connection only:
// once the session has been lent to the next peer the old name reaches nothing and that peer is
// served on; its own name ends it, counted as the host's close.
TEST(ServerEcho, AKickNamingAConnectionNeverReachesTheNextPeer) {
    Server<> server(1);
    k7NetworkSession* session = server.Session(0);
    Client first(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    const k7SocketHandle firstConnection = session->GetConnection();
    ASSERT_NE(firstConnection, K7_INVALID_SOCKET);
    first.Close();
    ASSERT_TRUE(server.WaitForCount(0));
    EXPECT_EQ(server.Manager()->DisConnectConnection(session, firstConnection, 2), 0) << "the connection has ended";
    Client second(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    const k7SocketHandle secondConnection = session->GetConnection();
    ASSERT_NE(secondConnection, firstConnection);
    EXPECT_EQ(server.Manager()->DisConnectConnection(session, firstConnection, 2), 0);
    EXPECT_EQ(server.SessionCount(), 1);
    const std::string frame = Frame(3, "still served");
    ASSERT_TRUE(second.Write(frame));
    EXPECT_EQ(second.ReadExactly(frame.size()), frame);
    const k7servertest::Stats before = k7servertest::Read(server);
    EXPECT_EQ(server.Manager()->DisConnectConnection(session, secondConnection, 2), 1);
    EXPECT_TRUE(second.WaitClosedByServer());
    EXPECT_EQ(server.SessionCount(), 0);
    k7servertest::ExpectEndedFor(server, before, &k7servertest::Stats::closedByHost);
    EXPECT_EQ(server.Manager()->DisConnectConnection(session, secondConnection, 2), 0) << "a second kick";
}

}  // namespace

namespace {

// The idle time-out the host set: a peer that sends nothing for it is disconnected, counted under
// idle and no other cause, while a peer that keeps sending within it is served on.
TEST(ServerEcho, APeerSilentForTheIdleTimeOutIsDisconnected) {
    constexpr int kIdleMs = 400;
    Server<> server(4, 2, 100, [](k7NetworkServerContext* context) { context->SetIdleTimeout(kIdleMs); });
    const k7servertest::Stats before = k7servertest::Read(server);
    const auto start = std::chrono::steady_clock::now();
    Client silent(server.Port());
    Client talking(server.Port());
    ASSERT_TRUE(server.WaitForCount(2));
    const std::string frame = Frame(5, "still here");
    std::chrono::steady_clock::duration silentFor{};
    for (int i = 0; i < 40 && silentFor == std::chrono::steady_clock::duration{}; ++i) {
        ASSERT_TRUE(talking.Write(frame));
        ASSERT_EQ(talking.ReadExactly(frame.size()), frame);
        if (silent.ClientClosed())
            silentFor = std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs / 4));  // the talker's pace
    }
    ASSERT_NE(silentFor, std::chrono::steady_clock::duration{}) << "the silent peer was never disconnected";
    EXPECT_GE(silentFor, std::chrono::milliseconds(kIdleMs - 50));
    EXPECT_LT(silentFor, std::chrono::milliseconds(kIdleMs + 2000));
    k7servertest::ExpectEndedFor(server, before, &k7servertest::Stats::closedByIdle);
    for (int i = 0; i < 3; ++i) {  // still served, across more than one time-out
        ASSERT_TRUE(talking.Write(frame));
        ASSERT_EQ(talking.ReadExactly(frame.size()), frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs / 2));
    }
    EXPECT_FALSE(talking.ClientClosed());
    EXPECT_TRUE(server.WaitForCount(1));  // the silent one's session is given back (its worker may lag the close)
}

}  // namespace
