// A server whose listening address expects the PROXY protocol of a load balancer: the header
// (version 1 or 2) is read and removed before a session exists, the session sees the client the
// header names, and the bytes after the header are its first frames. A missing, malformed, cut,
// over-long, late or untrusted header closes the connection, counted with its own cause, and no
// session ever sees it; a healthy client beside each keeps getting its echoes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "k7ServerKit.h"
#include "k7TlsServerKit.h"

using k7servertest::Client;
using k7servertest::EchoSession;
using k7servertest::ExpectEndedFor;
using k7servertest::RawPeer;
using k7servertest::Read;
using k7servertest::Server;
using k7test::Frame;
using k7test::Pattern;
using Stats = k7NetworkServerStatistics;

namespace {

// --- headers, as a balancer writes them ------------------------------------------------------
std::string V1(const std::string& rest) { return "PROXY " + rest + "\r\n"; }

std::string V2(uint8_t command, uint8_t familyAndTransport, const std::string& body, size_t announced) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(familyAndTransport);
    header += static_cast<char>(announced >> 8);
    header += static_cast<char>(announced & 0xFF);
    return header + body;
}
std::string V2(uint8_t command, uint8_t familyAndTransport, const std::string& body) {
    return V2(command, familyAndTransport, body, body.size());
}

std::string AddressBytes(int family, const char* text) {
    unsigned char bytes[16] = {};
    EXPECT_EQ(::inet_pton(family, text, bytes), 1) << text;
    return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

std::string PortBytes(uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}; }

// A PROXY command for a TCP client at source:port that reached 192.0.2.1:443 (2001:db8::1).
std::string V2Tcp(int family, const char* source, uint16_t port, const std::string& extensions = "") {
    const char* destination = family == AF_INET ? "192.0.2.1" : "2001:db8::1";
    return V2(1, family == AF_INET ? 0x11 : 0x21,
              AddressBytes(family, source) + AddressBytes(family, destination) + PortBytes(port) + PortBytes(443) +
                  extensions);
}

std::string V2Local() { return V2(0, 0x00, ""); }

// --- the host's side ---------------------------------------------------------------------------
// What a session saw of its peer in OnCreate.
struct SeenPeer {
    std::string ipString;  // GetIpString
    std::string peerText;  // GetPeerText
    uint32_t ipAddress;    // m_nIpAddress, network order
    uint16_t port;         // m_nPort, host order
};

// Records every OnCreate's view of the peer, and counts the sessions created and destroyed.
class PeerSession : public EchoSession {
public:
    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override {
        const int created = EchoSession::OnCreate(socket, peer);
        char text[64] = "";
        GetPeerText(text, sizeof(text));
        std::lock_guard<std::mutex> guard(s_Mutex);
        s_Seen.push_back(SeenPeer{GetIpString(), text, m_nIpAddress, ntohs(m_nPort)});
        s_nCreated.fetch_add(1);
        return created;
    }
    int OnDestroy(int flag) override {
        s_nDestroyed.fetch_add(1);
        return EchoSession::OnDestroy(flag);
    }
    static SeenPeer Last() {
        std::lock_guard<std::mutex> guard(s_Mutex);
        return s_Seen.empty() ? SeenPeer{} : s_Seen.back();
    }

    static std::mutex s_Mutex;
    static std::vector<SeenPeer> s_Seen;
    static std::atomic<int> s_nCreated;
    static std::atomic<int> s_nDestroyed;
};
std::mutex PeerSession::s_Mutex;
std::vector<SeenPeer> PeerSession::s_Seen;
std::atomic<int> PeerSession::s_nCreated{0};
std::atomic<int> PeerSession::s_nDestroyed{0};

constexpr uint32_t kShortHeaderMs = 1000;

// Expects PROXY headers from 127.0.0.1 only, with the given header time-out (0: the default).
std::function<void(k7NetworkServerContext*)> WithProxy(uint32_t headerTimeoutMs = 0, const char* trusted = "127.0.0.1") {
    return [=](k7NetworkServerContext* context) {
        ASSERT_EQ(context->SetProxyProtocol(trusted), 1);
        context->SetProxyHeaderTimeout(headerTimeoutMs);
    };
}

// A proxied client that has sent its header and exchanged one frame to prove its session works.
std::unique_ptr<Client> Proxied(uint16_t port, const std::string& header) {
    auto client = std::make_unique<Client>(port);
    const std::string frame = Frame(1, "hello through the balancer");
    client->Write(header + frame);
    EXPECT_EQ(client->ReadExactly(frame.size()), frame);
    return client;
}

void ExpectEcho(Client& client, const std::string& bytes) {
    client.Write(bytes);
    EXPECT_EQ(client.ReadExactly(bytes.size()), bytes);
}

uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace

// Each kind of header is taken whole from the first segment, the frame after it in the same
// segment reaches the session, and the session sees the client the header names; a LOCAL or
// UNKNOWN header leaves the connection's own address.
TEST(ServerProxy, EachKindOfHeaderGivesTheSessionThePlayersAddress) {
    const std::string kTlv = std::string("\x04\x00\x03", 3) + "abc";  // an extension after the addresses
    const struct {
        const char* name;
        std::string header;
        const char* peer;  // null: the connection's own (127.0.0.1 and its port)
        uint16_t port;
        const char* ipString;  // what GetIpString shows
    } cases[] = {
        {"v1 TCP4", V1("TCP4 203.0.113.7 192.0.2.1 51000 443"), "203.0.113.7", 51000, "203.0.113.7"},
        {"v1 TCP6", V1("TCP6 2001:db8::7 2001:db8::1 51001 443"), "2001:db8::7", 51001, "2001:db8::7"},
        {"v1 UNKNOWN", V1("UNKNOWN"), nullptr, 0, "127.0.0.1"},
        {"v2 IPv4", V2Tcp(AF_INET, "198.51.100.9", 40000), "198.51.100.9", 40000, "198.51.100.9"},
        {"v2 IPv4 with an extension", V2Tcp(AF_INET, "198.51.100.11", 40003, kTlv), "198.51.100.11", 40003,
         "198.51.100.11"},
        {"v2 IPv6", V2Tcp(AF_INET6, "2001:db8::9", 40001), "2001:db8::9", 40001, "2001:db8::9"},
        {"v2 IPv4-mapped IPv6", V2Tcp(AF_INET6, "::ffff:198.51.100.10", 40002), "198.51.100.10", 40002,
         "198.51.100.10"},
        {"v2 LOCAL", V2Local(), nullptr, 0, "127.0.0.1"},
    };
    Server<PeerSession> server(8, 2, 100, WithProxy());
    auto bystander = Proxied(server.Port(), V1("TCP4 203.0.113.1 192.0.2.1 50000 443"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int created = PeerSession::s_nCreated.load();
        Client client(server.Port());
        const std::string frame = Frame(4, Pattern(300, 4));
        client.Write(c.header + frame);  // one write: the header and the frame in one segment
        EXPECT_EQ(client.ReadExactly(frame.size()), frame);
        ASSERT_EQ(PeerSession::s_nCreated.load(), created + 1);
        const SeenPeer seen = PeerSession::Last();
        const std::string peer = c.peer ? c.peer : "127.0.0.1";
        EXPECT_EQ(seen.peerText, peer);
        EXPECT_EQ(seen.ipString, c.ipString);
        in_addr four{};
        const bool ipv4 = ::inet_pton(AF_INET, peer.c_str(), &four) == 1;
        EXPECT_EQ(seen.ipAddress, ipv4 ? four.s_addr : 0u);  // a real IPv6 client is 0.0.0.0 there
        EXPECT_EQ(seen.port, c.peer ? c.port : LocalPort(client.Fd()));
        ExpectEcho(*bystander, Frame(2, Pattern(100, 2)));
    }
}

// The header, many frames (the largest among them) and the client's FIN, all written at once:
// every frame is echoed before the connection ends.
TEST(ServerProxy, FramesAfterTheHeaderInTheSameWriteAreDeliveredWhole) {
    Server<PeerSession> server(4, 2, 100, WithProxy());
    Client client(server.Port());
    std::string frames;
    for (int i = 0; i < 30; ++i)
        frames += Frame(static_cast<uint16_t>(i), Pattern(1 + (i * 53) % 700, static_cast<unsigned>(i)));
    frames += Frame(9, Pattern(k7NetworkPacket::kMaxDataSize, 9));
    client.Write(V2Tcp(AF_INET, "198.51.100.20", 41000) + frames);
    ::shutdown(client.Fd(), SHUT_WR);
    EXPECT_EQ(client.ReadExactly(frames.size()), frames);
    EXPECT_TRUE(client.WaitClosedByServer());
    EXPECT_EQ(PeerSession::Last().peerText, "198.51.100.20");
}

// Each bad header is closed and counted with its cause, no session is created for it, and the
// connection counts as accepted; a proxied client beside it keeps its session.
TEST(ServerProxy, BadHeadersAreClosedAndCountedAndNeverReachASession) {
    const struct {
        const char* name;
        std::function<void(uint16_t port)> act;  // returns once the server has closed the connection
        uint64_t Stats::*cause;
    } cases[] = {
        {"no header: frames at once",
         [](uint16_t port) {
             RawPeer peer(port);
             peer.Write(Frame(1, "no header"));
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderMalformed},
        {"a version 1 line over 107 bytes",
         [](uint16_t port) {
             RawPeer peer(port);
             peer.Write("PROXY TCP4 " + std::string(120, '1'));
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderMalformed},
        {"a version 1 line with a bad address",
         [](uint16_t port) {
             RawPeer peer(port);
             peer.Write(V1("TCP4 203.0.113.300 192.0.2.1 51000 443") + Frame(1, "after"));
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderMalformed},
        {"version 2 announcing a length past the buffer",
         [](uint16_t port) {
             RawPeer peer(port);
             peer.Write(V2(1, 0x11, Pattern(12, 3), 0xFFF0));
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderMalformed},
        {"version 2 with an unknown family",
         [](uint16_t port) {
             RawPeer peer(port);
             peer.Write(V2(1, 0x41, Pattern(36, 4)));
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderMalformed},
        {"a reset in the middle of a header",
         [](uint16_t port) {
             RawPeer peer(port);
             peer.Write(V1("TCP4 203.0.113.7 192.0.2.1 51000 443").substr(0, 20));
             EXPECT_TRUE(peer.StaysQuiet(100));
             peer.Reset();
         },
         &Stats::closedByProxyHeaderMalformed},
        {"a whole header from an address the list does not name",
         [](uint16_t port) {
             RawPeer peer("127.0.0.2", port);
             peer.Write(V1("TCP4 203.0.113.7 192.0.2.1 51000 443") + Frame(1, "untrusted"));
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderUntrusted},
        {"half a header, then silence",
         [](uint16_t port) {
             RawPeer peer(port);
             const auto start = std::chrono::steady_clock::now();
             peer.Write(V2Tcp(AF_INET, "198.51.100.9", 40000).substr(0, 20));
             EXPECT_TRUE(peer.WaitClosedByServer());
             EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortHeaderMs - 100));
         },
         &Stats::closedByProxyHeaderTimeout},
        {"a connection that says nothing",
         [](uint16_t port) {
             RawPeer peer(port);
             EXPECT_TRUE(peer.WaitClosedByServer());
         },
         &Stats::closedByProxyHeaderTimeout},
    };
    Server<PeerSession> server(8, 2, 100, WithProxy(kShortHeaderMs));
    auto bystander = Proxied(server.Port(), V2Tcp(AF_INET6, "2001:db8::77", 40100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stats before = Read(server);
        const int created = PeerSession::s_nCreated.load();
        const long messages = EchoSession::s_nMessages.load();
        c.act(server.Port());
        ExpectEndedFor(server, before, c.cause);
        EXPECT_EQ(Read(server).accepted, before.accepted + 1);
        EXPECT_EQ(PeerSession::s_nCreated.load(), created);
        EXPECT_EQ(EchoSession::s_nMessages.load(), messages);  // no frame reached a session
        ExpectEcho(*bystander, Frame(2, Pattern(200, 5)));
    }
    EXPECT_EQ(server.SessionCount(), 1);  // the bystander alone
}

// A header cut at every byte, then the client's FIN: each is a malformed header (not a time-out),
// and the server serves on.
TEST(ServerProxy, AHeaderCutAtEveryByteThenClosedIsMalformed) {
    const std::string headers[] = {V1("TCP6 2001:db8::7 2001:db8::1 51001 443"), V2Tcp(AF_INET6, "2001:db8::9", 40001)};
    Server<PeerSession> server(4, 2, 100, WithProxy());
    const Stats before = Read(server);
    const int created = PeerSession::s_nCreated.load();
    uint64_t cuts = 0;
    for (const std::string& header : headers) {
        for (size_t cut = 0; cut < header.size(); ++cut, ++cuts) {
            RawPeer peer(server.Port());
            peer.Write(header.substr(0, cut));
            ::shutdown(peer.Fd(), SHUT_WR);
            ASSERT_TRUE(peer.WaitClosedByServer()) << "cut at " << cut;
        }
    }
    ExpectEndedFor(server, before, &Stats::closedByProxyHeaderMalformed, cuts);
    EXPECT_EQ(PeerSession::s_nCreated.load(), created);
    auto client = Proxied(server.Port(), headers[1]);
    EXPECT_EQ(PeerSession::Last().peerText, "2001:db8::9");
}

// Connections waiting for their header count against the cap: one over it is closed at once.
TEST(ServerProxy, ConnectionsWaitingForTheirHeaderAreCapped) {
    constexpr int kCap = 4;
    Server<PeerSession> server(4, 2, 100, [](k7NetworkServerContext* context) {
        WithProxy(60000)(context);  // the waiting ones are held by the cap alone
        context->SetTlsHandshakeLimits(0, kCap);
    });
    const Stats before = Read(server);
    std::vector<std::unique_ptr<RawPeer>> waiting;
    for (int i = 0; i < kCap; ++i)
        waiting.push_back(std::make_unique<RawPeer>(server.Port()));
    // The server learns of the waiting ones in the order they connected: one more is over the cap.
    RawPeer over(server.Port());
    EXPECT_TRUE(over.WaitClosedByServer());
    ExpectEndedFor(server, before, &Stats::closedByProxyHeaderLimit);
    for (auto& peer : waiting)
        EXPECT_TRUE(peer->StaysQuiet(0));
    // A header from one of them is taken: it leaves the stage, and its place is free again.
    waiting[0]->Write(V1("TCP4 203.0.113.8 192.0.2.1 51000 443") + Frame(1, "in time"));
    EXPECT_EQ(waiting[0]->ReadExactly(Frame(1, "in time").size()), Frame(1, "in time"));
    auto next = Proxied(server.Port(), V2Local());
    const Stats middle = Read(server);
    waiting.erase(waiting.begin() + 1, waiting.end());
    ExpectEndedFor(server, middle, &Stats::closedByProxyHeaderMalformed, kCap - 1);
}

// Both steps on one listening address: the header first, then the TLS handshake over what
// follows it; the session sees the header's client and plain frames.
TEST(ServerProxy, OverTlsTheHeaderComesFirstThenTheHandshake) {
    k7tlstest::Pki& pki = k7tlstest::Pki::Get();
    Server<PeerSession> server(4, 2, 100, [&](k7NetworkServerContext* context) {
        ASSERT_EQ(context->SetTlsCertificate(pki.server.certFile.c_str(), pki.server.keyFile.c_str()), 1);
        context->SetTlsHandshakeLimits(2000, 0);
        WithProxy(kShortHeaderMs)(context);
    });
    {
        k7tlstest::TlsClient client(server.Port());
        const std::string header = V2Tcp(AF_INET, "198.51.100.30", 42000);
        ASSERT_EQ(::send(client.Fd(), header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));
        ASSERT_TRUE(client.Handshake());
        const std::string frame = Frame(6, Pattern(500, 6));
        ASSERT_TRUE(client.Write(frame));
        EXPECT_EQ(client.Read(frame.size()), frame);
        EXPECT_EQ(PeerSession::Last().peerText, "198.51.100.30");
    }
    {
        // The header and the ClientHello in one write: the hello after the header is not lost.
        k7tlstest::SteppedTlsClient client(server.Port());
        ASSERT_TRUE(client.HandshakeHoldingTheLast(V1("TCP6 2001:db8::31 2001:db8::1 42001 443")));
        client.SendHeld();
        const std::string frame = Frame(7, Pattern(700, 7));
        ASSERT_TRUE(client.Write(frame));
        EXPECT_EQ(client.Read(frame.size()), frame);
        EXPECT_EQ(PeerSession::Last().peerText, "2001:db8::31");
    }
    const struct {
        const char* name;
        std::string bytes;  // what the peer sends, then it waits for the close
        uint64_t Stats::*cause;
    } cases[] = {
        {"a ClientHello without a header", k7tlstest::ClientHelloBytes(), &Stats::closedByProxyHeaderMalformed},
        {"a header, then no TLS", V1("TCP4 203.0.113.9 192.0.2.1 51000 443") + "GET / HTTP/1.1\r\n\r\n",
         &Stats::closedByTlsHandshakeFailure},
        {"a header, then silence", V1("TCP4 203.0.113.9 192.0.2.1 51000 443"), &Stats::closedByTlsHandshakeTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stats before = Read(server);
        const int created = PeerSession::s_nCreated.load();
        RawPeer peer(server.Port());
        peer.Write(c.bytes);
        EXPECT_TRUE(peer.WaitClosedByServer());
        ExpectEndedFor(server, before, c.cause);
        EXPECT_EQ(PeerSession::s_nCreated.load(), created);
    }
}

// The list is checked when it is set; one listening address can be made to expect no header.
TEST(ServerProxy, TheTrustedListIsCheckedWhenSetAndOneAddressCanOptOut) {
    k7NetworkRegisterMetas();
    k7NetworkServerContext* context = k7NetworkServerContext::_NewObject();
    for (const char* bad : {"10.0.0.0/33", "balancer.example", "127.0.0.1, ::1/129"}) {
        SCOPED_TRACE(bad);
        k7test::LogCapture log;
        EXPECT_EQ(context->SetProxyProtocol(bad), 0);
        EXPECT_TRUE(log.Contains("[k7NetworkServerContext::SetProxyProtocol]"));
    }
    EXPECT_EQ(context->SetProxyProtocol("10.0.0.0/8, 192.0.2.7 ::1 2001:db8::/32"), 1);
    EXPECT_EQ(context->SetProxyProtocol(nullptr), 1);
    EXPECT_EQ(context->SetProxyProtocol(""), 1);
    context->Release();

    Server<PeerSession> server(2, 2, 100, [](k7NetworkServerContext* c) {
        WithProxy()(c);
        ASSERT_EQ(c->SetProxyProtocolFor(0, nullptr), 1);
    });
    Client plain(server.Port());
    ExpectEcho(plain, Frame(3, "no header here"));
    EXPECT_EQ(PeerSession::Last().peerText, "127.0.0.1");
}
