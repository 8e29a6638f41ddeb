// A server whose listening address is a WebSocket listener: the upgrade is answered before a
// session exists, the session sees the player's binary messages as its frame stream (a frame
// split across messages, several in one) and its frames go back as binary messages, over plain
// TCP and over TLS. Each refused upgrade is answered with its status, each hostile frame closed
// with its WebSocket status, the silent upgrade timed out and the one over the cap closed, all
// counted under their own cause and none reaching a session; a player beside them keeps its
// echoes. The player's close is answered and ends the connection. Players that send frames
// before the 101 came back, many at once and however their bytes are cut, lose none.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "k7ServerKit.h"
#include "k7TlsServerKit.h"
#include "k7WebSocketTestFrames.h"

using k7servertest::Client;
using k7servertest::EchoSession;
using k7servertest::ExpectEndedFor;
using k7servertest::Read;
using k7servertest::Server;
using k7test::Frame;
using k7test::Pattern;
using Stats = k7NetworkServerStatistics;
using namespace k7test::websocket;

namespace {

constexpr const char* kOrigin = "https://game.example";

// Counts the sessions created.
class CountedSession : public EchoSession {
public:
    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override {
        s_nCreated.fetch_add(1);
        return EchoSession::OnCreate(socket, peer);
    }
    static std::atomic<int> s_nCreated;
};
std::atomic<int> CountedSession::s_nCreated{0};

std::function<void(k7NetworkServerContext*)> WithWebSocket(uint32_t upgradeTimeoutMs = 0, uint32_t maxUpgrades = 0,
                                                           bool tls = false) {
    return [=](k7NetworkServerContext* context) {
        if (tls) {
            const k7tlstest::Pki& pki = k7tlstest::Pki::Get();
            ASSERT_EQ(context->SetTlsCertificate(pki.server.certFile.c_str(), pki.server.keyFile.c_str()), 1);
        }
        ASSERT_EQ(context->SetWebSocket("/play", kOrigin), 1);
        context->SetWebSocketLimits(upgradeTimeoutMs, maxUpgrades, 64 * 1024);
    };
}

// Reads the server's frames off a byte source (read(n) gives exactly n bytes, or fewer at the end).
struct FrameSource {
    std::function<std::string(size_t)> read;

    // The HTTP head up to its blank line ("" when the connection ended first).
    std::string Head() {
        std::string head;
        while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = read(1);
            if (byte.empty())
                return "";
            head += byte;
        }
        return head;
    }
    // The next frame; opcode 0xFF when the connection ended first.
    ServerFrame Next() {
        std::string head = read(2);
        if (head.size() < 2)
            return {false, 0xFF, false, ""};
        uint64_t n = static_cast<uint8_t>(head[1]) & 0x7F;
        if (n >= 126) {
            const std::string ext = read(n == 126 ? 2 : 8);
            n = 0;
            for (char c : ext)
                n = n << 8 | static_cast<uint8_t>(c);
            head += ext;
        }
        return ParseServerFrames(head + read(static_cast<size_t>(n))).at(0);
    }
    // The payload of binary messages until bytes of it came.
    std::string Payload(size_t bytes) {
        std::string payload;
        while (payload.size() < bytes) {
            const ServerFrame f = Next();
            if (f.opcode != kBinary)
                break;
            payload += f.payload;
        }
        return payload;
    }
};

FrameSource Of(Client& client) { return {[&client](size_t n) { return client.ReadExactly(n); }}; }
FrameSource Of(k7tlstest::TlsClient& client) { return {[&client](size_t n) { return client.Read(n); }}; }

// A player whose upgrade was answered 101.
std::unique_ptr<Client> Player(uint16_t port) {
    auto client = std::make_unique<Client>(port);
    EXPECT_TRUE(client->Write(UpgradeRequest("/play", kOrigin)));
    EXPECT_EQ(Of(*client).Head().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    return client;
}

void ExpectEcho(Client& player, const std::string& frames) {
    ASSERT_TRUE(player.Write(ClientFrame(kBinary, frames)));
    EXPECT_EQ(Of(player).Payload(frames.size()), frames);
}

// How a player that does not wait for the 101 cuts its first bytes (the upgrade request and
// the messages behind it) into writes.
enum class Cut {
    OneWrite,      // all of it at once
    TwoWrites,     // the request, then the messages at once
    Segments,      // pieces of 1 to 200 bytes, each its own segment
    BlankLineCut,  // the request but its last two bytes, then those and the messages
};

std::vector<std::string> CutInto(Cut cut, const std::string& request, const std::string& messages, std::mt19937& rng) {
    switch (cut) {
    case Cut::OneWrite:
        return {request + messages};
    case Cut::TwoWrites:
        return {request, messages};
    case Cut::Segments: {
        const std::string all = request + messages;
        std::vector<std::string> pieces;
        for (size_t at = 0; at < all.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 200, all.size() - at);
            pieces.push_back(all.substr(at, n));
            at += n;
        }
        return pieces;
    }
    case Cut::BlankLineCut:
        return {request.substr(0, request.size() - 2), request.substr(request.size() - 2) + messages};
    }
    return {};
}

// A player's frames (their data its own), and the binary messages that carry them: one a frame,
// or for every other player the stream cut at random places into messages.
struct EarlyPlayer {
    std::string frames, messages;
    std::vector<std::string> writes;

    EarlyPlayer(int index, Cut cut, std::mt19937& rng) {
        static constexpr size_t kSizes[] = {5, 40, 700, 3000, k7NetworkPacket::kMaxDataSize};
        for (uint16_t i = 0; i < 8; ++i) {
            const std::string frame = Frame(i, Pattern(kSizes[(index + i) % 5], static_cast<unsigned>(index * 8 + i)));
            frames += frame;
            if (index % 2 == 0)
                messages += ClientFrame(kBinary, frame);
        }
        for (size_t at = 0; index % 2 != 0 && at < frames.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 4000, frames.size() - at);
            messages += ClientFrame(kBinary, frames.substr(at, n));
            at += n;
        }
        writes = CutInto(cut, UpgradeRequest("/play", kOrigin), messages, rng);
    }
};

// Writes round r of every player before round r + 1 of any, so that the first bytes of many
// connections reach the server together; false when a write failed.
template <class Writer>
bool WriteInRounds(std::vector<EarlyPlayer>& players, Writer write) {
    for (size_t round = 0;; ++round) {
        bool more = false;
        for (size_t i = 0; i < players.size(); ++i) {
            if (round >= players[i].writes.size())
                continue;
            more = true;
            if (!write(i, players[i].writes[round]))
                return false;
        }
        if (!more)
            return true;
    }
}

// Each player reads the 101, then every frame it sent, whole and in order.
template <class C>
void ExpectEveryFrameBack(const std::vector<EarlyPlayer>& players, std::vector<std::unique_ptr<C>>& clients) {
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE("player " + std::to_string(i) + ", cut " + std::to_string(i % 4));
        FrameSource from = Of(*clients[i]);
        EXPECT_EQ(from.Head().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
        const std::string echoed = from.Payload(players[i].frames.size());
        EXPECT_TRUE(echoed == players[i].frames) << echoed.size() << " of " << players[i].frames.size() << " bytes came back";
    }
}

}  // namespace

// Frames split across messages and several in one message reach the session whole; each frame
// the session sends comes back as one binary message, and a ping is answered.
TEST(ServerWebSocket, FramesRideInBinaryMessagesEitherWay) {
    Server<CountedSession> server(4, 2, 100, WithWebSocket());
    auto player = Player(server.Port());
    const std::string big = Frame(3, Pattern(k7NetworkPacket::kMaxDataSize, 3));
    const std::string several = Frame(1, "one") + Frame(2, Pattern(700, 2)) + Frame(9, "");
    std::string messages = ClientFrame(kBinary, big.substr(0, 5)) + ClientFrame(kPing, "are you there") +
                           ClientFrame(kBinary, big.substr(5, 4000), false) + ClientFrame(kContinuation, big.substr(4005)) +
                           ClientFrame(kBinary, several);
    ASSERT_TRUE(player->Write(messages));
    FrameSource from = Of(*player);
    bool ponged = false;
    std::string echoed;
    while (echoed.size() < big.size() + several.size()) {
        const ServerFrame f = from.Next();
        ASSERT_NE(f.opcode, 0xFF) << "the connection ended after " << echoed.size() << " bytes";
        EXPECT_FALSE(f.masked);
        if (f.opcode == kPong) {
            EXPECT_EQ(f.payload, "are you there");
            ponged = true;
            continue;
        }
        ASSERT_EQ(f.opcode, kBinary);
        // One message a frame: its payload is exactly one of the frames sent.
        ASSERT_GE(f.payload.size(), 4u);
        EXPECT_EQ(static_cast<size_t>(k7NetworkPacket::FrameSizeOf(f.payload.data())), f.payload.size());
        echoed += f.payload;
    }
    EXPECT_TRUE(ponged);
    EXPECT_EQ(echoed, big + several);
}

// A player that sends its first frames right behind the upgrade request, in the same write,
// before the 101 came back, loses none of them: the session gets them first, in order, with
// small and large frames (a message each, several of the socket's reads).
TEST(ServerWebSocket, FramesRightBehindTheUpgradeReachTheSession) {
    for (const size_t size : {size_t{5}, size_t{3000}, size_t{k7NetworkPacket::kMaxDataSize}}) {
        SCOPED_TRACE(size);
        Server<CountedSession> server(4, 2, 100, WithWebSocket());
        Client player(server.Port());
        std::string frames, messages;
        for (uint16_t i = 0; i < 8; ++i) {
            const std::string frame = Frame(i, Pattern(size, i));
            frames += frame;
            messages += ClientFrame(kBinary, frame);
        }
        ASSERT_TRUE(player.Write(UpgradeRequest("/play", kOrigin) + messages));
        FrameSource from = Of(player);
        EXPECT_EQ(from.Head().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
        const std::string echoed = from.Payload(frames.size());
        EXPECT_TRUE(echoed == frames) << echoed.size() << " of " << frames.size() << " bytes came back";
    }
}

// Many players at once that send their frames right behind the upgrade request without waiting
// for the 101, cut into writes every way (one write, two, small segments, the blank line split):
// every player gets every frame back, in order, and nothing of another's.
TEST(ServerWebSocket, EarlyFramesOfManyPlayersAtOnceAllComeBack) {
    constexpr int kPlayers = 64;
    Server<CountedSession> server(kPlayers, 4, 100, WithWebSocket());
    std::mt19937 rng(39);
    std::vector<EarlyPlayer> players;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kPlayers; ++i) {
        players.emplace_back(i, static_cast<Cut>(i % 4), rng);
        clients.push_back(std::make_unique<Client>(server.Port()));
    }
    ASSERT_TRUE(WriteInRounds(players, [&](size_t i, const std::string& bytes) { return clients[i]->Write(bytes); }));
    ExpectEveryFrameBack(players, clients);
}

// The same over wss://: the request and the frames in one record or in many, right after the
// handshake; for every fourth player the client's last handshake record and its first bytes
// leave in one TCP segment (held back with TCP_CORK until the write).
TEST(ServerWebSocket, EarlyFramesOverTlsAllComeBack) {
    constexpr int kPlayers = 16;
    Server<CountedSession> server(kPlayers, 4, 100, WithWebSocket(0, 0, true));
    std::mt19937 rng(1039);
    std::vector<EarlyPlayer> players;
    std::vector<std::unique_ptr<k7tlstest::TlsClient>> clients;
    for (int i = 0; i < kPlayers; ++i) {
        players.emplace_back(i, static_cast<Cut>(i % 4), rng);
        clients.push_back(std::make_unique<k7tlstest::TlsClient>(server.Port()));
        const int corked = i % 4 == 3 ? 1 : 0;
        ASSERT_EQ(::setsockopt(clients[i]->Fd(), IPPROTO_TCP, TCP_CORK, &corked, sizeof(corked)), 0);
        ASSERT_TRUE(clients[i]->Handshake()) << "player " << i;
    }
    const int uncork = 0;
    ASSERT_TRUE(WriteInRounds(players, [&](size_t i, const std::string& bytes) {
        return clients[i]->Write(bytes) &&
               ::setsockopt(clients[i]->Fd(), IPPROTO_TCP, TCP_CORK, &uncork, sizeof(uncork)) == 0;
    }));
    ExpectEveryFrameBack(players, clients);
}

// The player's close is answered with its status and the connection ends, counted as the peer's;
// the statistics count the player among the WebSocket sessions while it is there.
TEST(ServerWebSocket, ThePlayersCloseIsAnsweredAndEndsTheConnection) {
    Server<CountedSession> server(4, 2, 100, WithWebSocket());
    const Stats before = Read(server);
    EXPECT_EQ(before.webSocketSessions, 0);
    auto player = Player(server.Port());
    ExpectEcho(*player, Frame(1, "last words"));
    Stats during;
    EXPECT_TRUE(k7test::WaitUntil([&] { return (during = Read(server)).webSocketSessions == 1; }));
    EXPECT_EQ(during.webSocketSessionsStarted, before.webSocketSessionsStarted + 1);
    EXPECT_EQ(during.sessions, 1);
    ASSERT_TRUE(player->Write(ClientFrame(kClose, CloseBody(1001, "tab closed"))));
    const ServerFrame answer = Of(*player).Next();
    EXPECT_EQ(answer.opcode, kClose);
    EXPECT_EQ(answer.payload, CloseBody(1001, "tab closed"));
    EXPECT_TRUE(player->WaitClosedByServer());
    ExpectEndedFor(server, before, &Stats::closedByPeer);
    EXPECT_TRUE(k7test::WaitUntil([&] { return Read(server).webSocketSessions == 0; }));
    EXPECT_EQ(Read(server).webSocketSessionsStarted, before.webSocketSessionsStarted + 1);
}

// The host's close sends a close frame (1000) after the frames queued before it.
TEST(ServerWebSocket, TheHostsCloseSendsACloseFrameAfterItsFrames) {
    Server<CountedSession> server(4, 2, 100, WithWebSocket());
    auto player = Player(server.Port());
    const std::string frame = Frame(1, Pattern(3000, 1));
    // The echo session ends a connection whose size word no packet holds.
    ASSERT_TRUE(player->Write(ClientFrame(kBinary, frame + std::string("\xff\x7f\x00\x00", 4))));
    FrameSource from = Of(*player);
    EXPECT_EQ(from.Payload(frame.size()), frame);
    const ServerFrame close = from.Next();
    EXPECT_EQ(close.opcode, kClose);
    EXPECT_EQ(close.payload, CloseBody(1000));
    EXPECT_TRUE(player->WaitClosedByServer());
}

// Each refused upgrade gets its status and is counted, and no session is made for it.
TEST(ServerWebSocket, RefusedUpgradesAreAnsweredAndCounted) {
    const struct {
        const char* name;
        std::string request;
        const char* status;
        uint64_t Stats::*cause;
    } cases[] = {
        {"another path", UpgradeRequest("/admin", kOrigin), "HTTP/1.1 404 ", &Stats::closedByWebSocketUpgradeRefused},
        {"another site's page", UpgradeRequest("/play", "https://evil.example"), "HTTP/1.1 403 ",
         &Stats::closedByWebSocketOriginRefused},
        {"a plain HTTP request", "GET /play HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", &Stats::closedByWebSocketUpgradeRefused},
        {"frames instead of an upgrade", Frame(1, "hello") + std::string(9000, 'x'), "HTTP/1.1 400 ",
         &Stats::closedByWebSocketUpgradeRefused},
    };
    Server<CountedSession> server(8, 2, 100, WithWebSocket());
    auto bystander = Player(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));  // its session is made after the 101 it has read
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stats before = Read(server);
        const int created = CountedSession::s_nCreated.load();
        Client peer(server.Port());
        ASSERT_TRUE(peer.Write(c.request));
        EXPECT_EQ(Of(peer).Head().rfind(c.status, 0), 0u);
        EXPECT_TRUE(peer.WaitClosedByServer());
        ExpectEndedFor(server, before, c.cause);
        EXPECT_EQ(CountedSession::s_nCreated.load(), created);
        ExpectEcho(*bystander, Frame(2, Pattern(100, 2)));
    }
}

// Each hostile frame closes its connection with the RFC's status, counted as a refused frame,
// and none of it reaches the session.
TEST(ServerWebSocket, HostileFramesAreClosedWithTheirStatus) {
    std::string pingFlood;
    for (int i = 0; i < 40; ++i)
        pingFlood += ClientFrame(kPing, "");
    std::string endless = ClientFrame(kBinary, "", false);
    for (int i = 0; i < 2000; ++i)
        endless += ClientFrame(kContinuation, "", false);
    const struct {
        const char* name;
        std::string bytes;
        uint16_t code;
    } cases[] = {
        {"text message", ClientFrame(kText, "hello"), 1003},
        {"unmasked frame", ClientFrame(kBinary, Frame(1, "x"), true, false), 1002},
        {"64-bit length of 2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00mask", 14), 1002},
        {"control frame of 126 bytes", ClientFrame(kPing, std::string(126, 'p')), 1002},
        {"fragmented control frame", ClientFrame(kPing, "p", false), 1002},
        {"continuation with no start", ClientFrame(kContinuation, Frame(1, "x")), 1002},
        {"close with an invalid code", ClientFrame(kClose, CloseBody(999)), 1002},
        {"message over the cap", ClientFrame(kBinary, std::string(64 * 1024 + 1, 'm')), 1009},
        {"endless fragments", endless, 1009},
        {"ping flood", pingFlood, 1008},
    };
    Server<CountedSession> server(8, 2, 100, WithWebSocket());
    auto bystander = Player(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));  // its session is made after the 101 it has read
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stats before = Read(server);
        auto player = Player(server.Port());
        ASSERT_TRUE(player->Write(c.bytes));
        FrameSource from = Of(*player);
        ServerFrame f = from.Next();
        while (f.opcode == kPong)
            f = from.Next();
        EXPECT_EQ(f.opcode, kClose);
        EXPECT_EQ(f.payload.substr(0, 2), CloseBody(c.code));
        EXPECT_TRUE(player->WaitClosedByServer());
        ExpectEndedFor(server, before, &Stats::closedByWebSocketFrameRefused);
        ExpectEcho(*bystander, Frame(2, Pattern(100, 2)));
    }
}

// A silent upgrade ends at the time-out; one accepted while the upgrades under way are at the cap
// is closed at once. Neither reaches a session.
TEST(ServerWebSocket, SilentAndSurplusUpgradesAreClosed) {
    Server<CountedSession> server(8, 2, 100, WithWebSocket(300, 1));
    const int created = CountedSession::s_nCreated.load();
    Stats before = Read(server);
    Client silent(server.Port());
    ASSERT_TRUE(silent.Write("GET /pl"));
    EXPECT_TRUE(silent.WaitClosedByServer());
    ExpectEndedFor(server, before, &Stats::closedByWebSocketUpgradeTimeout);

    // The first holds the only upgrade from its accept on; the second is accepted after it.
    before = Read(server);
    Client first(server.Port());
    ASSERT_TRUE(first.Write("GET /pl"));
    Client surplus(server.Port());
    EXPECT_TRUE(surplus.WaitClosedByServer());
    ExpectEndedFor(server, before, &Stats::closedByWebSocketUpgradeLimit, 1);
    EXPECT_TRUE(first.WaitClosedByServer());  // at its time-out
    EXPECT_EQ(CountedSession::s_nCreated.load(), created);
}

// wss://: the upgrade and the frames inside TLS.
TEST(ServerWebSocket, OverTls) {
    Server<CountedSession> server(4, 2, 100, WithWebSocket(0, 0, true));
    k7tlstest::TlsClient player(server.Port());
    ASSERT_TRUE(player.Handshake());
    ASSERT_TRUE(player.Write(UpgradeRequest("/play", kOrigin)));
    FrameSource from = Of(player);
    EXPECT_EQ(from.Head().rfind("HTTP/1.1 101 ", 0), 0u);
    const std::string frames = Frame(1, "secure") + Frame(2, Pattern(5000, 2));
    ASSERT_TRUE(player.Write(ClientFrame(kBinary, frames.substr(0, 10)) + ClientFrame(kBinary, frames.substr(10))));
    EXPECT_EQ(from.Payload(frames.size()), frames);
    ASSERT_TRUE(player.Write(ClientFrame(kClose, CloseBody(1000))));
    const ServerFrame answer = from.Next();
    EXPECT_EQ(answer.opcode, kClose);
    EXPECT_EQ(answer.payload, CloseBody(1000));
}

// Behind a balancer: the PROXY header, then the upgrade, then frames, all in one write.
TEST(ServerWebSocket, AfterAProxyHeader) {
    Server<CountedSession> server(4, 2, 100, [](k7NetworkServerContext* context) {
        WithWebSocket()(context);
        ASSERT_EQ(context->SetProxyProtocol("127.0.0.1"), 1);
    });
    Client player(server.Port());
    const std::string frames = Frame(1, "via the balancer") + Frame(2, Pattern(900, 2));
    ASSERT_TRUE(player.Write("PROXY TCP4 203.0.113.7 192.0.2.1 51000 443\r\n" + UpgradeRequest("/play", kOrigin) +
                             ClientFrame(kBinary, frames)));
    FrameSource from = Of(player);
    EXPECT_EQ(from.Head().rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(from.Payload(frames.size()), frames);
}
