// What the server owes its peers under hostile or busy traffic: every byte a send accepted
// leaves before the close, in order, to the connection it was meant for; no thread's write
// waits for another thread's work; a host burst is refused frame by frame instead of cutting a
// reading peer off.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "k7ServerKit.h"

using k7servertest::Client;
using k7servertest::Server;
using k7test::Frame;
using k7test::Pattern;

namespace {

enum : uint16_t {
    kEcho = 1,
    kReplyThenDrop = 2,     // answer, then disconnect the session from the worker
    kDropWithGoodbye = 3,   // disconnect; OnDestroy sends a goodbye
    kNoteThenHold = 4,      // send the frame to the note target, then keep the worker busy
    kBurst = 5,             // answer with kBurstFrames frames of the largest size
    kGoodbye = 6,
    kAnswerThenHold = 7,    // answer, then keep the worker busy
    kReadAddress = 8,       // read the session's address text
};
constexpr int kBurstFrames = 1000;

// A frame of the largest size whose data starts with its number.
k7NetworkPacket NumberedPacket(uint16_t protocol, int number) {
    std::string data = Pattern(k7NetworkPacket::kMaxDataSize, static_cast<unsigned>(number));
    std::memcpy(data.data(), &number, sizeof(number));
    k7NetworkPacket packet(protocol);
    packet.WriteData(data.data(), static_cast<uint16_t>(data.size()));
    return packet;
}

std::string FrameOf(const k7NetworkPacket& packet) {
    return std::string(packet.GetPacketBuffer(), k7NetworkPacket::FrameSizeOf(packet.GetPacketBuffer()));
}

class HostSession : public k7NetworkSession {
public:
    // Set by the test while workers run (atomics: a peer's bytes order them only through the network).
    static inline std::atomic<k7NetworkSessionManager*> s_pManager{nullptr};
    static inline std::atomic<k7NetworkSession*> s_pNoteTarget{nullptr};
    static inline std::atomic<bool> s_bHolding{false};
    static inline std::atomic<bool> s_bRelease{false};
    static inline std::atomic<int> s_nBurstAccepted{0};
    static inline std::atomic<bool> s_bBurstDone{false};
    static inline std::atomic<long> s_nAddressesRead{0};
    static inline std::atomic<long> s_nAddressesTorn{0};

    int PacketParsing(char* data, int count) override {
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > count)
            return 0;
        uint16_t protocol = static_cast<uint16_t>(static_cast<uint8_t>(data[2]) | (static_cast<uint8_t>(data[3]) << 8));
        m_Packet.CopyToBuffer(data, frame, 0);
        switch (protocol) {
            case kReplyThenDrop:
                SendPacketMessage(&m_Packet);
                s_pManager.load()->DisConnectSession(this, 0);
                break;
            case kDropWithGoodbye:
                m_bGoodbye = true;
                s_pManager.load()->DisConnectSession(this, 0);
                break;
            case kNoteThenHold:
                s_pNoteTarget.load()->SendMessage(&m_Packet);
                s_bHolding = true;
                k7test::WaitUntil([] { return s_bRelease.load(); }, std::chrono::seconds(60));
                s_bHolding = false;
                break;
            case kAnswerThenHold:
                SendPacketMessage(&m_Packet);
                s_bHolding = true;
                k7test::WaitUntil([] { return s_bRelease.load(); }, std::chrono::seconds(60));
                s_bHolding = false;
                break;
            case kReadAddress: {
                char text[32];
                std::strncpy(text, GetIpString(), sizeof(text) - 1);
                text[sizeof(text) - 1] = 0;
                ++s_nAddressesRead;
                s_nAddressesTorn += std::strcmp(text, "127.0.0.1") != 0 && text[0] != 0;
                break;
            }
            case kBurst:
                for (int i = 0; i < kBurstFrames; ++i) {
                    k7NetworkPacket packet = NumberedPacket(kBurst, i);
                    s_nBurstAccepted += SendPacketMessage(&packet);
                }
                s_bBurstDone = true;
                break;
            default:
                SendPacketMessage(&m_Packet);
        }
        return frame;
    }
    int OnDestroy(int flag) override {
        if (m_bGoodbye) {
            m_bGoodbye = false;
            k7NetworkPacket goodbye(kGoodbye);
            goodbye.WriteData("bye", 3);
            SendMessage(&goodbye);
        }
        return k7NetworkSession::OnDestroy(flag);
    }

private:
    k7NetworkPacket m_Packet;
    bool m_bGoodbye = false;
};

// A server of HostSessions.
class HostServer : public Server<HostSession> {
public:
    explicit HostServer(int sessions, int workers = 2) : Server<HostSession>(sessions, workers) {
        HostSession::s_pManager = Manager();
    }
};

// The session that serves the one connected peer.
HostSession* ActiveSession(HostServer& server, int sessions) {
    for (int i = 0; i < sessions; ++i)
        if (server.Session(i)->GetIsActive())
            return server.Session(i);
    return nullptr;
}

// Reads until the server's end of stream; "" plus what came when it does not come in time.
std::string ReadToEnd(Client& client) {
    std::string out;
    bool ended = k7test::WaitUntil([&] {
        char buffer[65536];
        ssize_t n = ::recv(client.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        return n == 0;
    });
    return ended ? out : "(no end) " + out;
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count - 1;  // the directory's own
}

void ShrinkReceiveBuffer(Client& client) {
    int size = 4096;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

}  // namespace

// Each way of closing right after a send, peer after peer on two sessions that are lent again
// at once: every peer receives exactly its own bytes and then the end of the stream.
TEST(ServerIntegrity, EveryByteASendAcceptedLeavesBeforeTheClose) {
    constexpr int kSessions = 2;
    HostServer server(kSessions);
    struct Way {
        const char* name;
        int peers;
        std::function<std::string(Client&, int)> closeAfterSending;  // returns what the peer must get
    };
    const Way ways[] = {
        {"a worker replies, then disconnects", 20, [](Client& peer, int i) {
             const std::string frame = Frame(kReplyThenDrop, Pattern(3000, i));
             peer.Write(frame);
             return frame;
         }},
        {"a worker disconnects and OnDestroy says goodbye", 20, [](Client& peer, int i) {
             peer.Write(Frame(kDropWithGoodbye, Pattern(10, i)));
             return Frame(kGoodbye, "bye");
         }},
        {"a host thread sends a backlog, then disconnects", 3, [&](Client&, int i) {
             HostSession* session = nullptr;
             EXPECT_TRUE(k7test::WaitUntil([&] { return (session = ActiveSession(server, kSessions)) != nullptr; }));
             std::string expected;
             for (int k = 0; session && k < 100; ++k) {
                 k7NetworkPacket packet = NumberedPacket(kEcho, i * 1000 + k);
                 EXPECT_EQ(session->SendMessage(&packet), 1);
                 expected += FrameOf(packet);
             }
             server.Manager()->DisConnectSession(session, 1);
             return expected;
         }},
    };
    for (const Way& way : ways) {
        for (int i = 0; i < way.peers; ++i) {
            Client peer(server.Port());
            const std::string expected = way.closeAfterSending(peer, i);
            ASSERT_TRUE(ReadToEnd(peer) == expected) << way.name << ", peer " << i;
        }
    }
    EXPECT_TRUE(server.WaitForCount(0));
}

// A peer that keeps sending while it slowly reads a backlog sent just before the disconnect:
// the server's end of the connection must keep taking (and dropping) its bytes, because Linux
// answers bytes that reach a socket shut for receiving, once its FIN is out, with a reset that
// throws away whatever it still holds for the peer.
TEST(ServerIntegrity, APeerThatTalksWhileReadingGetsEveryByteBeforeTheClose) {
    constexpr int kSessions = 2;
    HostServer server(kSessions);
    for (int round = 0; round < 3; ++round) {
        Client peer(server.Port());
        ASSERT_TRUE(server.WaitForCount(1));
        HostSession* session = ActiveSession(server, kSessions);
        ASSERT_NE(session, nullptr);
        std::string expected;
        for (int k = 0; k < 60; ++k) {
            k7NetworkPacket packet = NumberedPacket(kEcho, round * 1000 + k);
            ASSERT_EQ(session->SendMessage(&packet), 1);
            expected += FrameOf(packet);
        }
        server.Manager()->DisConnectSession(session, 1);
        std::string got;
        int error = 0;
        bool ended = k7test::WaitUntil([&] {
            char buffer[2048];
            ssize_t n;
            while ((n = ::recv(peer.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
                got.append(buffer, static_cast<size_t>(n));
                peer.TryWrite("x");  // the peer talks on; the server has stopped listening
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                error = errno;
            return n == 0 || error != 0;
        });
        ASSERT_TRUE(ended);
        ASSERT_EQ(got.size(), expected.size()) << "round " << round << ": " << std::strerror(error);
        ASSERT_TRUE(got == expected) << "round " << round;
    }
}

// A server that stops leaves no descriptor open: neither the one it keeps in reserve to shed
// connections when descriptors run out, nor any that a lingering close used.
TEST(ServerIntegrity, AStoppedServerLeavesNoDescriptorOpen) {
    const int before = OpenDescriptors();
    {
        HostServer server(2);
        Client peer(server.Port());
        ShrinkReceiveBuffer(peer);
        ASSERT_TRUE(server.WaitForCount(1));
        std::string expected;
        for (int k = 0; k < 5; ++k) {
            k7NetworkPacket packet = NumberedPacket(kEcho, k);
            ASSERT_EQ(server.Session(0)->SendMessage(&packet), 1);
            expected += FrameOf(packet);
        }
        server.Manager()->DisConnectSession(server.Session(0), 1);  // the backlog lingers
        ASSERT_TRUE(ReadToEnd(peer) == expected);
        server.Stop();
    }
    int after = 0;
    EXPECT_TRUE(k7test::WaitUntil([&] { return (after = OpenDescriptors()) <= before; })) << before << " -> " << after;
}

// A peer that never reads holds neither its session nor the server: the next peer is served at
// once, and after the bounded drain the silent peer's connection is reset.
TEST(ServerIntegrity, APeerThatDoesNotReadCannotHoldACloseForEver) {
    HostServer server(2, 1);
    Client deaf(server.Port());
    ShrinkReceiveBuffer(deaf);
    ASSERT_TRUE(server.WaitForCount(1));
    for (int k = 0; k < 100; ++k) {
        k7NetworkPacket packet = NumberedPacket(kEcho, k);
        ASSERT_EQ(server.Session(0)->SendMessage(&packet), 1);
    }
    server.Manager()->DisConnectSession(server.Session(0), 1);
    EXPECT_EQ(server.SessionCount(), 0);

    Client next(server.Port());
    const std::string frame = Frame(kEcho, "mine");
    next.Write(frame);
    EXPECT_EQ(next.ReadExactly(frame.size()), frame);

    EXPECT_TRUE(k7test::WaitUntil([&] {
        tcp_info info{};
        socklen_t length = sizeof(info);
        ::getsockopt(deaf.Fd(), IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_state == TCP_CLOSE;  // reset, without the peer reading a byte
    }, std::chrono::seconds(20)));
}

// Worker 1 sends a note to peer B and then works on for as long as the test likes; B's note,
// and B's own echoes (handled by worker 2), arrive meanwhile.
TEST(ServerIntegrity, AWriteIsNeverHeldBackByAnotherThreadsWork) {
    HostServer server(2, 2);
    HostSession::s_bRelease = false;
    struct Release {
        ~Release() { HostSession::s_bRelease = true; }  // worker 1 goes on, whatever happened
    } release;
    Client a(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    Client b(server.Port());
    ASSERT_TRUE(server.WaitForCount(2));
    HostSession::s_pNoteTarget = server.Session(1);  // sessions are lent in turn: b has the second

    const std::string note = Frame(kNoteThenHold, "note for b");
    a.Write(note);
    ASSERT_TRUE(k7test::WaitUntil([] { return HostSession::s_bHolding.load(); }));
    EXPECT_EQ(b.ReadExactly(note.size()), note);
    const std::string echo = Frame(kEcho, "b's own");
    b.Write(echo);
    EXPECT_EQ(b.ReadExactly(echo.size()), echo);
    EXPECT_TRUE(HostSession::s_bHolding.load());  // all of it while worker 1 was still busy
}

// A worker's parser holds it (a database call): the other sockets its worker polls are still
// answered, by a worker with nothing of its own to do, while the parser holds.
TEST(ServerIntegrity, APeersAnswersDoNotWaitForAParserThatHoldsItsWorker) {
    constexpr int kPeers = 8;
    HostServer server(kPeers + 1, 2);
    HostSession::s_bRelease = false;
    struct Release {
        ~Release() { HostSession::s_bRelease = true; }
    } release;
    Client holder(server.Port());
    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(server.WaitForCount(kPeers + 1));

    holder.Write(Frame(kAnswerThenHold, "hold"));
    ASSERT_TRUE(k7test::WaitUntil([] { return HostSession::s_bHolding.load(); }));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kPeers; ++i) {
            const std::string echo = Frame(kEcho, "peer " + std::to_string(i) + " round " + std::to_string(round));
            peers[i]->Write(echo);
            EXPECT_EQ(peers[i]->ReadExactly(echo.size()), echo) << "peer " << i;
        }
    }
    EXPECT_TRUE(HostSession::s_bHolding.load());  // all of it while the parser still held its worker
}

// A parser that answers and then works on (a database call, a wait on another connection): the
// answers it sent leave while it works, those to earlier frames of the same read with them, even
// with one worker and so no other thread of the server to send them.
TEST(ServerIntegrity, AnswersLeaveWhileTheirParserWorksOn) {
    HostServer server(1, 1);
    HostSession::s_bRelease = false;
    struct Release {
        ~Release() { HostSession::s_bRelease = true; }
    } release;
    Client peer(server.Port());
    const std::string frames = Frame(kEcho, "first") + Frame(kEcho, "second") + Frame(kAnswerThenHold, "third");
    peer.Write(frames);
    ASSERT_TRUE(k7test::WaitUntil([] { return HostSession::s_bHolding.load(); }));
    EXPECT_EQ(peer.ReadExactly(frames.size()), frames);
    EXPECT_TRUE(HostSession::s_bHolding.load());  // all of it while the parser was still busy
}

// Hosts disconnect sessions while their parsers read the session's address text: a parser sees
// the whole address or an empty text, never a torn one (and the thread checker sees no race).
TEST(ServerIntegrity, TheAddressTextIsWholeOrEmptyWhileHostsDisconnect) {
    constexpr int kSessions = 4;
    HostServer server(kSessions, 2);
    HostSession::s_nAddressesRead = 0;
    HostSession::s_nAddressesTorn = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop)
            for (int i = 0; i < kSessions; ++i)
                if (server.Session(i)->GetIsActive())
                    server.Manager()->DisConnectSession(server.Session(i), 1);
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            std::string frames;
            for (int k = 0; k < 64; ++k)
                frames += Frame(kReadAddress, "where");
            while (!stop) {
                Client peer(server.Port());
                for (int k = 0; k < 20; ++k)
                    peer.TryWrite(frames);
            }
        });
    k7test::WaitUntil([] { return HostSession::s_nAddressesRead.load() > 20000; }, std::chrono::seconds(3));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(HostSession::s_nAddressesRead.load(), 0);
    EXPECT_EQ(HostSession::s_nAddressesTorn.load(), 0);
}

// A connection the server ends with nothing queued for its peer holds no descriptor while the
// peer stays silent: it is closed at once after the FIN, so a byte the peer sends later is
// answered with a reset (a lingering descriptor would take it without a word).
TEST(ServerIntegrity, AConnectionEndedWithNothingQueuedIsClosedAtOnce) {
    Server<> server(2, 1);
    Client peer(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    peer.Write(k7test::FrameHeader(1, 0x7FFF));  // a size word no packet holds: the server ends it
    ASSERT_TRUE(peer.WaitClosedByServer());
    // The peer talks on (a lingering descriptor would drop its bytes for up to 10 s).
    EXPECT_TRUE(k7test::WaitUntil([&] {
        peer.TryWrite("x");
        tcp_info info{};
        socklen_t length = sizeof(info);
        ::getsockopt(peer.Fd(), IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_state == TCP_CLOSE;  // reset
    }, std::chrono::seconds(5)));
}

// A host parser answers with a burst far beyond the queue's bound to a peer that reads as fast
// as it can: sends beyond the bound are refused whole and logged, the peer receives exactly the
// accepted frames, whole and in order, and the connection goes on.
TEST(ServerIntegrity, AHostBurstIsRefusedFrameByFrameAndTheConnectionStays) {
    HostServer server(1, 1);
    k7test::LogCapture log;
    HostSession::s_nBurstAccepted = 0;
    HostSession::s_bBurstDone = false;
    Client peer(server.Port());
    peer.Write(Frame(kBurst, "go"));

    std::vector<int> received;
    bool intact = true;
    while (!HostSession::s_bBurstDone.load() || static_cast<int>(received.size()) < HostSession::s_nBurstAccepted.load()) {
        std::string frame = peer.ReadExactly(k7NetworkPacket::kBufferSize);
        if (frame.size() != static_cast<size_t>(k7NetworkPacket::kBufferSize))
            break;  // the connection ended, or nothing came within the deadline
        int number;
        std::memcpy(&number, frame.data() + 4, sizeof(number));
        intact = intact && frame == FrameOf(NumberedPacket(kBurst, number));
        received.push_back(number);
    }
    ASSERT_TRUE(HostSession::s_bBurstDone.load());
    EXPECT_TRUE(intact);
    EXPECT_EQ(static_cast<int>(received.size()), HostSession::s_nBurstAccepted.load());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_TRUE(std::adjacent_find(received.begin(), received.end()) == received.end());

    int refusals = 0;
    for (const std::string& line : log.Lines())
        refusals += line.find("[k7NetworkSession::SendMessage]") != std::string::npos;
    EXPECT_EQ(refusals, kBurstFrames - HostSession::s_nBurstAccepted.load());

    const std::string frame = Frame(kEcho, "still here");
    peer.Write(frame);
    EXPECT_EQ(peer.ReadExactly(frame.size()), frame);
    EXPECT_EQ(server.SessionCount(), 1);
}
