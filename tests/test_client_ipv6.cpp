// IPv6 and host names: the server listening on address texts (IPv6 only, dual-stack), the peer
// address of a session of either family, each client class connecting over ::1 and by name, the
// connect across a name's IPv6 and IPv4 addresses with one of them dead, a name service that does
// not answer, and the UDP socket over IPv6.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "k7Base/k7Net.h"
#include "k7Network/k7Network.h"
#include "k7Network/k7NetworkResolverTesting.h"
#include "k7ClientSinks.h"
#include "k7ServerKit.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;
using k7servertest::EchoSession;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTimedOut = 10060;
constexpr int kInvalid = 10022;
constexpr int kNoFamily = 10047;
constexpr int kNoAddress = 11001;
constexpr int kTryAgain = 11002;

// An echo server listening on address texts (OnCreateAt), on a port the system chose or a given
// one. Port() is 0 when it could not listen.
class TextServer {
public:
    TextServer(const std::vector<std::string>& addresses, int dualStack, uint16_t port = 0, int sessions = 4) {
        k7NetworkRegisterMetas();
        for (int i = 0; i < sessions; ++i) {
            m_Sessions.push_back(new EchoSession);
            m_Sessions.back()->AddRef();
            m_List.Add(m_Sessions.back());
        }
        m_pManager = k7NetworkSessionManager::_NewObject();
        m_pManager->OnCreate(&m_List);
        EchoSession::s_pManager = m_pManager;
        m_pContext = k7NetworkServerContext::_NewObject();
        std::vector<const char*> texts;
        for (const std::string& address : addresses)
            texts.push_back(address.c_str());
        std::vector<uint16_t> ports(addresses.size(), port);
        std::vector<uint8_t> pollTimes(addresses.size(), 100);
        const uint8_t count = static_cast<uint8_t>(addresses.size());
        m_nResult = m_pContext->OnCreateAt(count, texts.data(), ports.data(), pollTimes.data(), 2, m_pManager, dualStack);
        if (m_nResult == 1)
            m_nPort = ports[0];
    }
    ~TextServer() {
        m_pContext->OnDestroy();
        m_pContext->Release();
        m_pManager->DisConnectAllSession();
        m_pManager->OnDestroy();
        m_pManager->Release();
        for (EchoSession* s : m_Sessions)
            s->Release();
    }
    TextServer(const TextServer&) = delete;
    TextServer& operator=(const TextServer&) = delete;

    int Result() const { return m_nResult; }
    uint16_t Port() const { return m_nPort; }
    int SessionCount() { return m_pManager->GetSessionCount(); }
    // The one connected session (null unless exactly one is).
    EchoSession* Connected() {
        EchoSession* found = nullptr;
        for (EchoSession* s : m_Sessions) {
            if (s->GetIsActive()) {
                if (found)
                    return nullptr;
                found = s;
            }
        }
        return found;
    }
    EchoSession* WaitConnected() {
        EchoSession* session = nullptr;
        WaitUntil([&] { return (session = Connected()) != nullptr; });
        return session;
    }
    // The connected session whose peer uses port (host byte order), once there is one.
    EchoSession* WaitPeerPort(uint16_t port) {
        EchoSession* found = nullptr;
        WaitUntil([&] {
            for (EchoSession* s : m_Sessions)
                if (s->GetIsActive() && ntohs(s->m_nPort) == port)
                    found = s;
            return found != nullptr;
        });
        return found;
    }

private:
    std::vector<EchoSession*> m_Sessions;
    k7List m_List;
    k7NetworkSessionManager* m_pManager = nullptr;
    k7NetworkServerContext* m_pContext = nullptr;
    int m_nResult = 0;
    uint16_t m_nPort = 0;
};

// A plain client socket of the system connected to text:port; -1 when the connect failed.
int PlainConnect(const char* text, uint16_t port) {
    sockaddr_storage address{};
    socklen_t length;
    if (std::strchr(text, ':')) {
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &six.sin6_addr);
        length = sizeof(six);
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(address);
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        inet_pton(AF_INET, text, &four.sin_addr);
        length = sizeof(four);
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPortOf(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(local).sin_port);
}

uint16_t PortOf(const k7SockAddrStorage& address) {
    return ntohs(address.ss_family == K7_AF_INET6 ? reinterpret_cast<const k7SockAddrIn6&>(address).sin6_port
                                                  : reinterpret_cast<const k7SockAddrIn&>(address).sin_port);
}

std::string PeerText(k7NetworkSession* session) {
    char text[64];
    return session->GetPeerText(text, sizeof(text)) ? text : "(none)";
}

// --- the client classes, each behind the same three steps -------------------------------------

// One client class: connect to host:port (ConnectTo), echo one frame through the server, and the
// local port of its connection.
struct ClientKind {
    const char* name;
    std::function<int(const char* host, uint16_t port, uint32_t timeoutMs)> connect;
    std::function<bool(const std::string& frame)> echo;  // sends the frame, true once it is back
    std::function<uint16_t()> localPort;
};

class PacketClient : public k7NetworkClientSocket {
public:
    std::vector<std::string> got;
    void PacketParsing(k7NetworkPacket* packet) override { got.emplace_back(packet->GetPacketBuffer(), packet->GetPacketSize()); }
};

class StreamClient : public k7NetworkClientSocket2 {
public:
    std::vector<std::string> got;
    int PacketParsing(char* data, int length) override {
        int frame = length >= 2 ? k7NetworkPacket::FrameSizeOf(data) : length + 1;
        if (frame > length)
            return 0;
        got.emplace_back(data, static_cast<size_t>(frame));
        return frame;
    }
};

std::vector<std::string> g_CallbackFrames;
void CollectFrame(k7NetworkPacket* packet) { g_CallbackFrames.emplace_back(packet->GetPacketBuffer(), packet->GetPacketSize()); }

template <class C>
bool EchoThrough(C& client, const std::string& frame) {
    client.got.clear();
    if (client.SendPacketMessage(frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size()))
        return false;
    return WaitUntil([&] {
        client.SelectEvent();
        return !client.got.empty();
    }) && client.got.back() == frame;
}

// Makes the three classes; the objects live as long as the returned holder.
struct Clients {
    PacketClient packet;
    StreamClient stream;
    k7NetworkTCPSocket callback;

    std::vector<ClientKind> Kinds() {
        return {
            {"k7NetworkClientSocket",
             [this](const char* host, uint16_t port, uint32_t ms) {
                 packet.setConnectTimeout(ms);
                 return packet.ConnectTo(host, port);
             },
             [this](const std::string& frame) { return EchoThrough(packet, frame); },
             [this] { return packet.getLocalPort(); }},
            {"k7NetworkClientSocket2",
             [this](const char* host, uint16_t port, uint32_t ms) {
                 stream.setConnectTimeout(ms);
                 return stream.ConnectTo(host, port);
             },
             [this](const std::string& frame) { return EchoThrough(stream, frame); },
             [this] { return stream.getLocalPort(); }},
            {"k7NetworkTCPSocket",
             [this](const char* host, uint16_t port, uint32_t ms) {
                 g_CallbackFrames.clear();
                 callback.setConnectTimeout(ms);
                 return callback.ConnectTo(host, port, &CollectFrame, nullptr);
             },
             [this](const std::string& frame) {
                 g_CallbackFrames.clear();
                 k7NetworkPacket outgoing;
                 outgoing.CopyToBuffer(frame.data(), static_cast<int>(frame.size()), 0);
                 if (callback.SendMessage(&outgoing) != static_cast<int>(frame.size()))
                     return false;
                 return WaitUntil([&] {
                     callback.SelectEvent();
                     return !g_CallbackFrames.empty();
                 }) && g_CallbackFrames.back() == frame;
             },
             [this] {
                 k7SockAddrIn local{};
                 callback.GetName(&local);
                 return static_cast<uint16_t>(ntohs(local.sin_port));
             }},
        };
    }
};

// --- the server over IPv6 -----------------------------------------------------------------------

// Each client class over ::1 to an IPv6-only server: the frame comes back, and the session shows
// the peer's whole address (GetPeerText, GetPeerAddress) and the written IPv4 accessors' stated
// values for an IPv6 peer (0, the text that fits, the port).
TEST(IPv6Server, EveryClientClassOverLoopback) {
    TextServer server({"::1"}, 0);
    ASSERT_EQ(server.Result(), 1);
    ASSERT_NE(server.Port(), 0);
    Clients clients;
    for (ClientKind& kind : clients.Kinds()) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(kind.connect("::1", server.Port(), 3000), 1);
        const std::string frame = Frame(7, Pattern(300, 3));
        ASSERT_TRUE(kind.echo(frame));
        const uint16_t clientPort = kind.localPort();
        ASSERT_NE(clientPort, 0);
        k7NetworkSession* session = server.WaitPeerPort(clientPort);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(PeerText(session), "::1");
        EXPECT_STREQ(session->GetIpString(), "::1");
        EXPECT_EQ(session->m_nIpAddress, 0u);
        k7SockAddrStorage peer{};
        ASSERT_EQ(session->GetPeerAddress(&peer), 1);
        EXPECT_EQ(peer.ss_family, K7_AF_INET6);
        EXPECT_EQ(PortOf(peer), clientPort);
        in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        EXPECT_EQ(std::memcmp(reinterpret_cast<k7SockAddrIn6&>(peer).sin6_addr, &loopback, 16), 0);
    }
}

// A dual-stack "::" takes IPv4 clients, whose session shows the IPv4 address everywhere (the
// IPv4-mapped form never reaches the host); an IPv6-only "::" refuses them. Both take IPv6.
TEST(IPv6Server, DualStackOrIPv6Only) {
    struct Case {
        int dualStack;
        bool takesIPv4;
    } cases[] = {{1, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dualStack);
        TextServer server({"::"}, c.dualStack);
        ASSERT_EQ(server.Result(), 1);
        int four = PlainConnect("127.0.0.1", server.Port());
        EXPECT_EQ(four >= 0, c.takesIPv4);
        if (four >= 0) {
            k7NetworkSession* session = server.WaitConnected();
            ASSERT_NE(session, nullptr);
            EXPECT_STREQ(session->GetIpString(), "127.0.0.1");
            EXPECT_EQ(session->m_nIpAddress, inet_addr("127.0.0.1"));
            EXPECT_EQ(ntohs(session->m_nPort), LocalPortOf(four));
            EXPECT_EQ(PeerText(session), "127.0.0.1");
            k7SockAddrStorage peer{};
            ASSERT_EQ(session->GetPeerAddress(&peer), 1);
            EXPECT_EQ(peer.ss_family, K7_AF_INET);
            EXPECT_EQ(reinterpret_cast<k7SockAddrIn&>(peer).sin_addr.s_addr, inet_addr("127.0.0.1"));
            EXPECT_EQ(PortOf(peer), LocalPortOf(four));
            ::close(four);
            ASSERT_TRUE(WaitUntil([&] { return server.SessionCount() == 0; }));
        }
        int six = PlainConnect("::1", server.Port());
        ASSERT_GE(six, 0);
        k7NetworkSession* session = server.WaitConnected();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(PeerText(session), "::1");
        ::close(six);
    }
}

// A free session and a too small text buffer give nothing, never a cut address.
TEST(IPv6Server, PeerAccessorsWithoutConnectionOrRoom) {
    TextServer server({"::1"}, 0);
    ASSERT_EQ(server.Result(), 1);
    EchoSession idle;
    char text[64] = "x";
    EXPECT_EQ(idle.GetPeerText(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "");
    k7SockAddrStorage peer{};
    EXPECT_EQ(idle.GetPeerAddress(&peer), 0);
    int six = PlainConnect("::1", server.Port());
    ASSERT_GE(six, 0);
    k7NetworkSession* session = server.WaitConnected();
    ASSERT_NE(session, nullptr);
    char small[3] = "x";
    EXPECT_EQ(session->GetPeerText(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    ::close(six);
}

// Texts that are no address fail the start, with the text in the log line; nothing listens.
TEST(IPv6Server, BadAddressTextIsAClearError) {
    for (const char* text : {"", "localhost", "::g", "1.2.3.4.5", "[::1]", "::1%no-such-interface"}) {
        SCOPED_TRACE(text);
        LogCapture log;
        TextServer server({text}, 1);
        EXPECT_EQ(server.Result(), 0);
        EXPECT_TRUE(log.Contains(std::string("not an address: \"") + text + "\"")) << testing::PrintToString(log.Lines());
    }
}

// --- clients by name ----------------------------------------------------------------------------

// The addresses the stand-in resolver gives, and a gate that holds "never.test" back until the
// test opens it.
std::mutex g_ResolverLock;
std::condition_variable g_ResolverGate;
bool g_bGateOpen = false;
std::vector<std::string> g_Addresses;  // the texts "both.test" resolves to

int StandInResolver(const char* host, k7SockAddrStorage* addresses, int capacity) {
    std::unique_lock<std::mutex> guard(g_ResolverLock);
    if (std::strcmp(host, "never.test") == 0) {
        g_ResolverGate.wait(guard, [] { return g_bGateOpen; });
        return 0;
    }
    if (std::strcmp(host, "both.test") != 0)
        return 0;
    int count = 0;
    for (const std::string& text : g_Addresses) {
        if (count == capacity)
            break;
        k7SockAddrStorage& address = addresses[count++];
        if (text.find(':') != std::string::npos) {
            address.ss_family = K7_AF_INET6;
            inet_pton(AF_INET6, text.c_str(), reinterpret_cast<k7SockAddrIn6&>(address).sin6_addr);
        } else {
            address.ss_family = K7_AF_INET;
            inet_pton(AF_INET, text.c_str(), &reinterpret_cast<k7SockAddrIn&>(address).sin_addr);
        }
    }
    return count;
}

class ByName : public testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_ResolverLock);
            g_bGateOpen = false;
            g_Addresses = {"::1", "127.0.0.1"};
        }
        k7NetworkReplaceResolverForTesting(&StandInResolver);
    }
    void TearDown() override {
        OpenGate();
        k7NetworkReplaceResolverForTesting(nullptr);
        EXPECT_TRUE(WaitUntil([] { return k7NetworkLookupsRunningForTesting() == 0; }))
            << k7NetworkLookupsRunningForTesting() << " lookups still running";
    }
    static void OpenGate() {
        std::lock_guard<std::mutex> guard(g_ResolverLock);
        g_bGateOpen = true;
        g_ResolverGate.notify_all();
    }
};

// A listener on ::1 whose accept queue is full: the system drops further SYNs, so a connect to
// it neither succeeds nor fails (a dead address, as seen from the client).
class StalledListener {
public:
    explicit StalledListener(uint16_t port) {
        m_Fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_Fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = IN6ADDR_LOOPBACK_INIT;
        m_bListening = ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(m_Fd, 0) == 0;
        if (m_bListening)
            m_Filler = PlainConnect("::1", port);  // the one connection a backlog of 0 holds
    }
    ~StalledListener() {
        if (m_Filler >= 0)
            ::close(m_Filler);
        ::close(m_Fd);
    }
    bool Stalled() const { return m_bListening && m_Filler >= 0; }

private:
    int m_Fd = -1;
    int m_Filler = -1;
    bool m_bListening = false;
};

// An IPv4 echo server on 127.0.0.1 at the port an IPv6-only listener of ::1 got, so that one
// name's two addresses share a port. Tries a few ports.
struct PairedPorts {
    std::unique_ptr<TextServer> six;
    std::unique_ptr<TextServer> four;
    PairedPorts() {
        for (int attempt = 0; attempt < 20 && !four; ++attempt) {
            auto candidate = std::make_unique<TextServer>(std::vector<std::string>{"::1"}, 0);
            if (candidate->Result() != 1)
                continue;
            auto partner = std::make_unique<TextServer>(std::vector<std::string>{"127.0.0.1"}, 0, candidate->Port());
            if (partner->Result() == 1) {
                six = std::move(candidate);
                four = std::move(partner);
            }
        }
    }
};

// A name with a live IPv6 and IPv4 address: IPv6 is tried first and wins (the IPv4 server never
// sees a connection), for each client class.
TEST_F(ByName, IPv6FirstWhenBothAnswer) {
    PairedPorts servers;
    ASSERT_TRUE(servers.four) << "no port free on both families";
    Clients clients;
    for (ClientKind& kind : clients.Kinds()) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(kind.connect("both.test", servers.six->Port(), 3000), 1);
        ASSERT_TRUE(kind.echo(Frame(1, "six")));
        k7NetworkSession* session = servers.six->WaitPeerPort(kind.localPort());
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(PeerText(session), "::1");
        EXPECT_EQ(servers.four->SessionCount(), 0);
    }
}

// The name's IPv6 address dead (stalled, or refusing): the connect falls back to IPv4 within the
// limit, and the IPv4 server sees the client.
TEST_F(ByName, FallsBackToIPv4WhenIPv6IsDead) {
    enum class Dead { Stalled, Refusing };
    for (Dead dead : {Dead::Stalled, Dead::Refusing}) {
        SCOPED_TRACE(dead == Dead::Stalled ? "stalled" : "refusing");
        std::unique_ptr<TextServer> four;
        std::unique_ptr<StalledListener> stalled;
        for (int attempt = 0; attempt < 20 && !four; ++attempt) {
            auto candidate = std::make_unique<TextServer>(std::vector<std::string>{"127.0.0.1"}, 0);
            ASSERT_EQ(candidate->Result(), 1);
            if (dead == Dead::Stalled) {
                auto listener = std::make_unique<StalledListener>(candidate->Port());
                if (!listener->Stalled())
                    continue;  // the port is taken on ::1: try another
                stalled = std::move(listener);
            }
            four = std::move(candidate);
        }
        ASSERT_TRUE(four);
        Clients clients;
        for (ClientKind& kind : clients.Kinds()) {
            SCOPED_TRACE(kind.name);
            const auto start = Clock::now();
            ASSERT_EQ(kind.connect("both.test", four->Port(), 4000), 1) << k7Net::GetLastError();
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
            ASSERT_TRUE(kind.echo(Frame(2, "four")));
            k7NetworkSession* session = four->WaitPeerPort(kind.localPort());
            ASSERT_NE(session, nullptr);
            EXPECT_STREQ(session->GetIpString(), "127.0.0.1");
            EXPECT_EQ(PeerText(session), "127.0.0.1");
        }
    }
}

// Every address dead: the call ends within its limit with WSAETIMEDOUT (stalled) or the refusal.
TEST_F(ByName, EveryAddressDeadEndsWithinTheLimit) {
    std::unique_ptr<StalledListener> stalled;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && !stalled; ++attempt) {
        port = static_cast<uint16_t>(FreeLoopbackPort());
        auto listener = std::make_unique<StalledListener>(port);
        if (listener->Stalled())
            stalled = std::move(listener);
    }
    ASSERT_TRUE(stalled);
    {
        std::lock_guard<std::mutex> guard(g_ResolverLock);
        g_Addresses = {"::1"};
    }
    Clients clients;
    for (ClientKind& kind : clients.Kinds()) {
        SCOPED_TRACE(kind.name);
        LogCapture log;
        const auto start = Clock::now();
        EXPECT_EQ(kind.connect("both.test", port, 400), 0);
        EXPECT_EQ(k7Net::GetLastError(), kTimedOut);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(log.Contains("no answer from \"both.test\" within 400 ms")) << testing::PrintToString(log.Lines());
    }
}

// A name service that never answers: each call returns in time with a clear error, and once the
// service lets go nothing is left running.
TEST_F(ByName, ResolverThatNeverAnswers) {
    Clients clients;
    for (ClientKind& kind : clients.Kinds()) {
        SCOPED_TRACE(kind.name);
        LogCapture log;
        const auto start = Clock::now();
        EXPECT_EQ(kind.connect("never.test", 4321, 300), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(k7Net::GetLastError(), kTimedOut);
        EXPECT_TRUE(log.Contains("no address for \"never.test\" within 300 ms")) << testing::PrintToString(log.Lines());
    }
    EXPECT_EQ(k7NetworkLookupsRunningForTesting(), 3);
    OpenGate();
    EXPECT_TRUE(WaitUntil([] { return k7NetworkLookupsRunningForTesting() == 0; }));
}

// A connect from the frame loop (BeginConnect) through a name: a name service that never answers
// holds no poll and ends the connect at its limit; a name whose IPv6 address is dead falls back to
// IPv4 over the polls, none of them waiting.
TEST_F(ByName, ConnectFromTheFrameLoopNeverWaitsForTheNameOrADeadAddress) {
    constexpr auto kQuick = std::chrono::milliseconds(50);
    auto pollUntilEnded = [](PacketClient& client, Clock::duration* longest) {
        return PollWhileConnecting([&] { client.SelectEvent(); }, [&] { return client.IsConnecting() == 1; }, longest);
    };
    {
        LogCapture log;
        PacketClient client;
        client.setConnectTimeout(300);
        const auto start = Clock::now();
        ASSERT_EQ(client.BeginConnect("never.test", 4321), 1);
        EXPECT_LT(Clock::now() - start, kQuick);
        Clock::duration longest{};
        ASSERT_TRUE(pollUntilEnded(client, &longest));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
        EXPECT_LT(longest, kQuick);
        EXPECT_EQ(client.GetConnectError(), kTimedOut);
        EXPECT_EQ(client.IsConnected(), 0);
        EXPECT_TRUE(log.Contains("no address for \"never.test\" within 300 ms")) << testing::PrintToString(log.Lines());
    }
    std::unique_ptr<TextServer> four;
    std::unique_ptr<StalledListener> stalled;
    for (int attempt = 0; attempt < 20 && !four; ++attempt) {
        auto candidate = std::make_unique<TextServer>(std::vector<std::string>{"127.0.0.1"}, 0);
        ASSERT_EQ(candidate->Result(), 1);
        auto listener = std::make_unique<StalledListener>(candidate->Port());
        if (!listener->Stalled())
            continue;
        stalled = std::move(listener);
        four = std::move(candidate);
    }
    ASSERT_TRUE(four);
    PacketClient client;
    client.setConnectTimeout(4000);
    ASSERT_EQ(client.BeginConnect("both.test", four->Port()), 1);
    Clock::duration longest{};
    ASSERT_TRUE(pollUntilEnded(client, &longest));
    EXPECT_LT(longest, kQuick);
    ASSERT_EQ(client.IsConnected(), 1) << client.GetConnectError();
    ASSERT_TRUE(EchoThrough(client, Frame(4, "four from the loop")));
    k7NetworkSession* session = four->WaitPeerPort(client.getLocalPort());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(PeerText(session), "127.0.0.1");
}

// Lookups that never end are bounded: past the limit a further one fails at once (11002) instead
// of starting one more thread; once they end, lookups work again.
TEST_F(ByName, StuckLookupsAreBounded) {
    PacketClient client;
    int stuck = 0;
    for (; stuck < 64 && k7NetworkLookupsRunningForTesting() == stuck; ++stuck) {
        client.setConnectTimeout(20);
        ASSERT_EQ(client.ConnectTo("never.test", 4321), 0);
        if (k7Net::GetLastError() != kTimedOut)
            break;
    }
    EXPECT_EQ(k7Net::GetLastError(), kTryAgain);
    EXPECT_EQ(stuck, 16);
    EXPECT_EQ(k7NetworkLookupsRunningForTesting(), 16);
    OpenGate();
    ASSERT_TRUE(WaitUntil([] { return k7NetworkLookupsRunningForTesting() == 0; }));
    TextServer server({"127.0.0.1"}, 0);
    ASSERT_EQ(server.Result(), 1);
    {
        std::lock_guard<std::mutex> guard(g_ResolverLock);
        g_Addresses = {"127.0.0.1"};
    }
    client.setConnectTimeout(3000);
    EXPECT_EQ(client.ConnectTo("both.test", server.Port()), 1);
}

// Host texts that name nothing: a clear error at once, without a connection.
TEST_F(ByName, HostsThatNameNothing) {
    struct Case {
        std::string host;
        int error;
        const char* logged;
    } cases[] = {
        {"", kInvalid, "not a host: \"\""},
        {std::string(254, 'a'), kInvalid, "not a host: \"aaaa"},
        {"unknown.test", kNoAddress, "no address for \"unknown.test\""},
    };
    Clients clients;
    for (const Case& c : cases) {
        for (ClientKind& kind : clients.Kinds()) {
            SCOPED_TRACE(kind.name + (": " + c.host.substr(0, 16)));
            LogCapture log;
            EXPECT_EQ(kind.connect(c.host.c_str(), 4321, 3000), 0);
            EXPECT_EQ(k7Net::GetLastError(), c.error);
            EXPECT_TRUE(log.Contains(c.logged)) << testing::PrintToString(log.Lines());
        }
    }
}

// The system's own resolver: "localhost" reaches a dual-stack server whichever family the
// system's hosts file gives first.
TEST(IPv6Client, LocalhostThroughTheSystemResolver) {
    TextServer server({"::"}, 1);
    ASSERT_EQ(server.Result(), 1);
    PacketClient client;
    ASSERT_EQ(client.ConnectTo("localhost", server.Port()), 1);
    ASSERT_TRUE(EchoThrough(client, Frame(3, "name")));
    k7NetworkSession* session = server.WaitConnected();
    ASSERT_NE(session, nullptr);
    const std::string peer = PeerText(session);
    EXPECT_TRUE(peer == "::1" || peer == "127.0.0.1") << peer;
    EXPECT_STREQ(session->GetIpString(), peer.c_str());
}

// A connected IPv6 descriptor of the system is taken over as an IPv4 one is.
TEST(IPv6Client, AdoptedIPv6Descriptor) {
    TextServer server({"::1"}, 0);
    ASSERT_EQ(server.Result(), 1);
    int fd = PlainConnect("::1", server.Port());
    ASSERT_GE(fd, 0);
    k7SocketHandle handle = k7NetworkSocketFromDescriptor(fd);
    ASSERT_NE(handle, K7_INVALID_SOCKET);
    PacketClient client;
    ASSERT_EQ(client.SetSocket(handle), 1);
    EXPECT_TRUE(EchoThrough(client, Frame(6, "adopted")));
    EXPECT_EQ(client.getLocalPort(), LocalPortOf(fd));
}

// --- UDP ----------------------------------------------------------------------------------------

// Datagrams between sockets of each family: the receiver's RecvFrom gives the sender's whole
// address (an IPv4 sender of a dual-stack socket as IPv4), getRecvAddr its IPv4 form (0.0.0.0 for
// a real IPv6 sender), and an IPv4 socket cannot send to an IPv6 address.
TEST(IPv6Udp, DatagramsAcrossFamilies) {
    struct Case {
        const char* receiverBind;
        const char* senderBind;  // null: Create (IPv4, every interface)
        const char* target;
        int sent;                // SendTo's result: the length, or -1
        uint16_t senderFamily;
        const char* senderText;
    } cases[] = {
        {"::1", "::1", "::1", 5, K7_AF_INET6, "::1"},
        {"::", nullptr, "127.0.0.1", 5, K7_AF_INET, "127.0.0.1"},
        {"::", "::", "::1", 5, K7_AF_INET6, "::1"},
        {"127.0.0.1", "::", "127.0.0.1", 5, K7_AF_INET, "127.0.0.1"},
        {"::1", nullptr, "::1", -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.receiverBind) + " <- " + (c.senderBind ? c.senderBind : "Create") + " to " + c.target);
        k7NetworkUDPSocket receiver, sender;
        ASSERT_EQ(receiver.CreateAt(64, c.receiverBind, 0), 1);
        ASSERT_EQ(c.senderBind ? sender.CreateAt(64, c.senderBind, 0) : sender.Create(64, 0), 1);
        char data[] = "hello";
        EXPECT_EQ(sender.SendTo(data, 5, c.target, receiver.getLocalPort()), c.sent);
        if (c.sent < 0) {
            EXPECT_EQ(k7Net::GetLastError(), kNoFamily);
            continue;
        }
        k7SockAddrStorage from{};
        ASSERT_EQ(receiver.RecvFrom(&from), 5);
        EXPECT_EQ(std::string(receiver.getPacket(), 5), "hello");
        EXPECT_EQ(from.ss_family, c.senderFamily);
        EXPECT_EQ(PortOf(from), sender.getLocalPort());
        char text[64];
        if (from.ss_family == K7_AF_INET6)
            inet_ntop(AF_INET6, reinterpret_cast<k7SockAddrIn6&>(from).sin6_addr, text, sizeof(text));
        else
            inet_ntop(AF_INET, &reinterpret_cast<k7SockAddrIn&>(from).sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, c.senderText);
        const auto* four = reinterpret_cast<k7SockAddrIn*>(receiver.getRecvAddr());
        EXPECT_EQ(four->sin_family, K7_AF_INET);
        EXPECT_EQ(ntohs(four->sin_port), sender.getLocalPort());
        EXPECT_EQ(four->sin_addr.s_addr, c.senderFamily == K7_AF_INET ? inet_addr(c.senderText) : 0u);
    }
}

// Recv (the written call) on an IPv6 socket keeps its IPv4 record: 0.0.0.0 with the port.
TEST(IPv6Udp, RecvKeepsTheIPv4Record) {
    k7NetworkUDPSocket receiver, sender;
    ASSERT_EQ(receiver.CreateAt(64, "::1", 0), 1);
    ASSERT_EQ(sender.CreateAt(64, "::1", 0), 1);
    char data[] = "abc";
    ASSERT_EQ(sender.SendTo(data, 3, "::1", receiver.getLocalPort()), 3);
    ASSERT_EQ(receiver.Recv(), 3);
    const auto* four = reinterpret_cast<k7SockAddrIn*>(receiver.getRecvAddr());
    EXPECT_EQ(four->sin_family, K7_AF_INET);
    EXPECT_EQ(four->sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(four->sin_port), sender.getLocalPort());
}

// A reply sent with Send to the sender getRecvAddr shows reaches that sender, also a real IPv6
// one (shown as 0.0.0.0 with its port), never a local IPv4 socket on the same port; 0.0.0.0 that
// stands for no such sender is refused (-1, WSAEADDRNOTAVAIL) instead of reaching this host.
TEST(IPv6Udp, ReplyToTheSenderGetRecvAddrShowsReachesIt) {
    struct Case {
        const char* receiverBind;  // null: Create
        bool senderSix;
    } cases[] = {{"::", true}, {"::", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.receiverBind ? c.receiverBind : "Create") + (c.senderSix ? " <- ::1" : " <- 127.0.0.1"));
        k7NetworkUDPSocket receiver;
        ASSERT_EQ(c.receiverBind ? receiver.CreateAt(64, c.receiverBind, 0) : receiver.Create(64, 0), 1);
        const int family = c.senderSix ? AF_INET6 : AF_INET;
        const int sender = ::socket(family, SOCK_DGRAM, 0);
        const int decoy = ::socket(family == AF_INET6 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        ASSERT_GE(decoy, 0);
        timeval wait{5, 0};
        ::setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        int one = 1;
        ::setsockopt(family == AF_INET6 ? sender : decoy, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in six4{};
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        six4.sin_family = AF_INET;
        six4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto bindTo = [&](int fd, uint16_t port) {
            if (fd == (family == AF_INET6 ? sender : decoy)) {
                six.sin6_port = htons(port);
                return ::bind(fd, reinterpret_cast<sockaddr*>(&six), sizeof(six));
            }
            six4.sin_port = htons(port);
            return ::bind(fd, reinterpret_cast<sockaddr*>(&six4), sizeof(six4));
        };
        ASSERT_EQ(bindTo(sender, 0), 0);
        k7SockAddrStorage bound{};
        socklen_t length = sizeof(bound);
        ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        const uint16_t senderPort = PortOf(bound);
        ASSERT_EQ(bindTo(decoy, senderPort), 0) << "the decoy cannot take the sender's port";
        if (c.senderSix) {
            six.sin6_port = htons(receiver.getLocalPort());
            ASSERT_EQ(::sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&six), sizeof(six)), 4);
        } else {
            six4.sin_port = htons(receiver.getLocalPort());
            ASSERT_EQ(::sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&six4), sizeof(six4)), 4);
        }
        ASSERT_EQ(receiver.Recv(), 4);
        const auto* four = reinterpret_cast<k7SockAddrIn*>(receiver.getRecvAddr());
        EXPECT_EQ(ntohs(four->sin_port), senderPort);
        char reply[] = "pong";
        EXPECT_EQ(receiver.Send(reply, 4, four->sin_addr.s_addr, ntohs(four->sin_port)), 4);
        char got[16] = {};
        EXPECT_EQ(::recv(sender, got, sizeof(got), 0), 4);
        EXPECT_STREQ(got, "pong");
        EXPECT_LT(::recv(decoy, got, sizeof(got), MSG_DONTWAIT), 0) << "the reply reached the decoy";
        // 0.0.0.0 with another port stands for no sender: refused, nothing reaches this host.
        LogCapture log;
        EXPECT_EQ(receiver.Send(reply, 4, 0, static_cast<uint16_t>(senderPort ^ 1)), -1);
        EXPECT_EQ(k7Net::GetLastError(), 10049);
        EXPECT_TRUE(log.Contains("UDPSend failed"));
        ::close(sender);
        ::close(decoy);
    }
}

TEST(IPv6Udp, BadLocalAddressOpensNothing) {
    for (const char* text : {"", "::g", "localhost"}) {
        SCOPED_TRACE(text);
        LogCapture log;
        k7NetworkUDPSocket socket;
        EXPECT_EQ(socket.CreateAt(64, text, 0), 0);
        EXPECT_TRUE(log.Contains("UDP bad local address.")) << testing::PrintToString(log.Lines());
        EXPECT_EQ(socket.getLocalPort(), 0);
    }
}

}  // namespace
