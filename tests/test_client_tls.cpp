// The three polled TCP clients over TLS, against a TLS server written on OpenSSL itself: frames
// both ways, certificates that must be refused, a server that ends without close_notify, a
// server that goes silent before or after the handshake, and frames sent before the handshake
// finished. Each case runs on every class it concerns.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "k7Base/k7Net.h"
#include "k7Network/k7Network.h"
#include "k7ClientSinks.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"
#include "k7TlsEchoPeer.h"
#include "k7TlsTestPki.h"

using namespace k7test;
using Behaviour = TlsEchoPeer::Behaviour;

namespace {

char kLoopback[] = "127.0.0.1";
constexpr int kConnectionAborted = 10053;  // WSAECONNABORTED
constexpr int kConnectionReset = 10054;    // WSAECONNRESET
constexpr int kTimedOut = 10060;           // WSAETIMEDOUT

// One client class seen through what these tests need.
class Client {
public:
    virtual ~Client() = default;
    virtual int EnableTls(const k7NetworkTlsClientOptions& options) = 0;
    virtual bool Connect(uint16_t port) = 0;
    // Connects by host text (a name or an address), as ConnectTo does.
    virtual bool ConnectTo(const char* host, uint16_t port) = 0;
    virtual void SetConnectTimeout(uint32_t milliseconds) = 0;
    // BeginConnect: 1 when under way or made, 0 when it failed at once.
    virtual int BeginConnect(const char* host, uint16_t port) = 0;
    virtual bool Connecting() const = 0;
    virtual int ConnectError() const = 0;
    // True for the classes that adopt a connected socket (SetSocket).
    virtual bool Adopts() const { return false; }
    virtual bool Adopt(k7SocketHandle) { return false; }
    virtual void Poll() = 0;
    virtual bool Open() const = 0;
    // Sends one frame; false when it was not taken now (the callback socket holds one at a time).
    virtual bool Send(const std::string& frame) = 0;
    virtual void Close() = 0;
    // A client made by the class's copy constructor from this one.
    virtual std::unique_ptr<Client> CopyOf() const = 0;
    std::string delivered;  // bytes handed to the host, in order

    // Sends every frame, polling while one is not taken yet.
    bool SendAll(const std::vector<std::string>& frames) {
        for (const std::string& frame : frames)
            if (!WaitUntil([&] {
                    if (Send(frame))
                        return true;
                    Poll();
                    return false;
                }))
                return false;
        return true;
    }
    // Polls until delivered holds n bytes (or the object closed, or the deadline passed).
    bool PollUntilDelivered(size_t n) {
        return WaitUntil([&] {
            Poll();
            return delivered.size() >= n || !Open();
        }) && delivered.size() >= n;
    }
    bool PollUntilClosed() {
        return WaitUntil([&] {
            Poll();
            return !Open();
        });
    }
};

k7NetworkPacket PacketOf(const std::string& frame) {
    k7NetworkPacket packet;
    packet.CopyToBuffer(frame.data(), static_cast<int>(frame.size()), 0);
    return packet;
}

// The packet and stream sockets: the same members under the same names.
template <class Socket>
class PolledClient : public Client {
public:
    PolledClient() { m_Socket.sink = &delivered; }
    explicit PolledClient(const Socket& source) : m_Socket(source) { m_Socket.sink = &delivered; }
    std::unique_ptr<Client> CopyOf() const override { return std::make_unique<PolledClient>(m_Socket); }
    int EnableTls(const k7NetworkTlsClientOptions& options) override { return m_Socket.EnableTls(options); }
    bool Connect(uint16_t port) override { return m_Socket.OnCreate(kLoopback, port) == 1; }
    bool ConnectTo(const char* host, uint16_t port) override { return m_Socket.ConnectTo(host, port) == 1; }
    void SetConnectTimeout(uint32_t milliseconds) override { m_Socket.setConnectTimeout(milliseconds); }
    int BeginConnect(const char* host, uint16_t port) override { return m_Socket.BeginConnect(host, port); }
    bool Connecting() const override { return m_Socket.IsConnecting() == 1; }
    int ConnectError() const override { return m_Socket.GetConnectError(); }
    bool Adopts() const override { return true; }
    bool Adopt(k7SocketHandle socket) override { return m_Socket.SetSocket(socket) == 1; }
    void Poll() override { m_Socket.SelectEvent(); }
    bool Open() const override { return m_Socket.IsConnected() == 1; }
    bool Send(const std::string& frame) override {
        k7NetworkPacket packet = PacketOf(frame);
        return m_Socket.SendPacketMessage(&packet) == static_cast<int>(frame.size());
    }
    void Close() override { m_Socket.DisConnect(); }

private:
    Socket m_Socket;
};

class CallbackClient : public Client {
public:
    CallbackClient() { m_Socket.sink = &delivered; }
    explicit CallbackClient(const CallbackSocket& source) : m_Socket(source) { m_Socket.sink = &delivered; }
    std::unique_ptr<Client> CopyOf() const override { return std::make_unique<CallbackClient>(m_Socket); }
    int EnableTls(const k7NetworkTlsClientOptions& options) override { return m_Socket.EnableTls(options); }
    bool Connect(uint16_t port) override { return m_Socket.OnCreate(kLoopback, port, nullptr, nullptr) == 1; }
    bool ConnectTo(const char* host, uint16_t port) override {
        return m_Socket.ConnectTo(host, port, nullptr, nullptr) == 1;
    }
    void SetConnectTimeout(uint32_t milliseconds) override { m_Socket.setConnectTimeout(milliseconds); }
    int BeginConnect(const char* host, uint16_t port) override {
        return m_Socket.BeginConnect(host, port, nullptr, nullptr);
    }
    bool Connecting() const override { return m_Socket.IsConnecting() == 1; }
    int ConnectError() const override { return m_Socket.GetConnectError(); }
    void Poll() override { m_Socket.SelectEvent(); }
    bool Open() const override { return m_Socket.Open(); }
    bool Send(const std::string& frame) override {
        k7NetworkPacket packet = PacketOf(frame);
        return m_Socket.SendMessage(&packet) == static_cast<int>(frame.size());
    }
    void Close() override { m_Socket.OnDestroy(); }

private:
    CallbackSocket m_Socket;
};

struct Kind {
    const char* name;
    std::function<std::unique_ptr<Client>()> make;
    const char* connectTag;  // the tag of a failed connect's log line
    const char* pollTag;     // the tag of the poll's lines
    const char* readTag;     // the tag of a failed read's line
    bool framed;             // delivers whole frames only (the stream socket's host takes any bytes)
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"k7NetworkClientSocket", [] { return std::make_unique<PolledClient<PacketSocket>>(); },
         "[k7NetworkClientSocket::OnConnectTo]", "[k7NetworkClientSocket::SelectEvent]",
         "[k7NetworkClientSocket::OnReceive] lastError = 10054", true},
        {"k7NetworkClientSocket2", [] { return std::make_unique<PolledClient<StreamSocket>>(); },
         "[k7NetworkClientSocket2::OnConnectTo]", "[k7NetworkClientSocket2::SelectEvent]",
         "[k7NetworkClientSocket2::OnReceive] lastError = 10054", false},
        {"k7NetworkTCPSocket", [] { return std::make_unique<CallbackClient>(); },
         "[k7NetworkClientSocket::OnConnectTo]", "[k7NetworkClientSocket::SelectEvent]",
         "[k7NetworkClientSocket::OnReceive]", true},
    };
    return kinds;
}

// Frames of every size from empty to the largest, numbered by their protocol identifier.
std::vector<std::string> Frames(int count) {
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i) {
        size_t size = i == 0 ? 0 : i == 1 ? 8908 : static_cast<size_t>(i * 1237 % 8909);
        frames.push_back(Frame(static_cast<uint16_t>(i + 1), Pattern(size, static_cast<unsigned>(i))));
    }
    return frames;
}

std::string Joined(const std::vector<std::string>& frames) {
    std::string bytes;
    for (const std::string& frame : frames)
        bytes += frame;
    return bytes;
}

// A CA and a server certificate for "localhost" and 127.0.0.1.
struct Pki {
    TempDir dir;
    TestPki pki{dir.Path()};
    TestPki::Issued server = pki.Issue("server", {"localhost"}, {"127.0.0.1"});
    k7NetworkTlsClientOptions Options(const char* serverName) const { return {serverName, pki.CaFile().c_str()}; }
};

// Every class, under every way of naming the server, exchanges frames with a TLS echo server;
// its close sends close_notify.
TEST(ClientTls, EveryClassExchangesFramesOverTls) {
    Pki pki;
    const std::vector<std::string> frames = Frames(12);
    for (const Kind& kind : Kinds()) {
        for (const char* serverName : {"localhost", "127.0.0.1", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(std::string(kind.name) + " naming the server " + (serverName ? serverName : "(none)"));
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Echo);
            LogCapture log;
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options(serverName)), 1);
            ASSERT_TRUE(client->Connect(peer.Port())) << (log.Lines().empty() ? "" : log.Lines()[0]);
            ASSERT_TRUE(client->SendAll(frames));
            EXPECT_TRUE(client->PollUntilDelivered(Joined(frames).size()));
            EXPECT_TRUE(client->delivered == Joined(frames)) << client->delivered.size();
            EXPECT_TRUE(peer.Received() == Joined(frames)) << peer.Received().size();
            EXPECT_EQ(peer.Handshakes(), 1);
            client->Close();
            EXPECT_TRUE(WaitUntil([&] { return peer.SawCloseNotify(); })) << "no close_notify from the client";
            EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
        }
    }
}

// Connecting by host text handshakes as OnCreate does: the certificate is checked against the
// name given to EnableTls, else against the host text itself (a name or an address).
TEST(ClientTls, ConnectingByHostTextVerifiesTheNameGivenElseTheHost) {
    Pki pki;
    const std::vector<std::string> frames = Frames(3);
    const struct {
        const char* serverName;
        const char* host;
        bool accepted;
    } cases[] = {
        {nullptr, "localhost", true},
        {nullptr, "127.0.0.1", true},
        {"localhost", "127.0.0.1", true},
        {"other.example", "localhost", false},
    };
    for (const Kind& kind : Kinds()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + " to " + c.host + " naming " + (c.serverName ? c.serverName : "(none)"));
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Echo);
            LogCapture log;
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options(c.serverName)), 1);
            ASSERT_EQ(client->ConnectTo(c.host, peer.Port()), c.accepted)
                << (log.Lines().empty() ? "(no line)" : log.Lines()[0]);
            if (!c.accepted) {
                EXPECT_EQ(k7Net::GetLastError(), kConnectionAborted);
                EXPECT_TRUE(log.Contains("TLS handshake with other.example failed: certificate verification failed"))
                    << (log.Lines().empty() ? "(no line)" : log.Lines()[0]);
                EXPECT_EQ(peer.Received(), "");
                continue;
            }
            ASSERT_TRUE(client->SendAll(frames));
            EXPECT_TRUE(client->PollUntilDelivered(Joined(frames).size()));
            EXPECT_TRUE(client->delivered == Joined(frames)) << client->delivered.size();
            EXPECT_EQ(peer.Handshakes(), 1);
            client->Close();
        }
    }
}

// A copy of a client keeps its TLS settings, also once the original is gone: against a server
// that never answers the ClientHello, the copy's OnCreate ends with the handshake's time-out.
TEST(ClientTls, CopiesKeepTheTlsSettings) {
    Pki pki;
    PeerListener silent;  // connections complete in the system and are never answered
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        auto original = kind.make();
        ASSERT_EQ(original->EnableTls(pki.Options("localhost")), 1);
        auto copy = original->CopyOf();
        original.reset();
        copy->SetConnectTimeout(200);
        LogCapture log;
        EXPECT_FALSE(copy->Connect(silent.Port()));
        EXPECT_EQ(k7Net::GetLastError(), kTimedOut);
        EXPECT_TRUE(log.Contains(std::string(kind.connectTag) +
                                 " TLS handshake with localhost failed: no TLS handshake within"))
            << (log.Lines().empty() ? "(no line)" : log.Lines()[0]);
    }
}

// A server certificate that is for another name, expired, from an unknown CA, or without the IP
// address connected to fails OnCreate with the reason in the log; the server sees the refusal
// and no frame was sent.
TEST(ClientTls, RefusedCertificateFailsTheConnect) {
    struct Case {
        const char* name;
        const char* serverName;
        std::vector<std::string> dnsNames, ipAddresses;
        long validFrom, validTo;
        bool unknownCa;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"wrong host name", "other.example", {"localhost"}, {"127.0.0.1"}, -1, 30, false, "hostname mismatch"},
        {"expired", "localhost", {"localhost"}, {"127.0.0.1"}, -10, -1, false, "certificate has expired"},
        {"unknown CA", "localhost", {"localhost"}, {"127.0.0.1"}, -1, 30, true, "unable to get local issuer"},
        {"no entry for the address connected to", nullptr, {"localhost", "127.0.0.1"}, {"127.0.0.2"}, -1, 30,
         false, "IP address mismatch"},
    };
    for (const Kind& kind : Kinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            Pki pki;
            TestPki other(pki.dir.Path(), "other", "another CA");
            TestPki& issuer = c.unknownCa ? other : pki.pki;
            auto issued = issuer.Issue("leaf", c.dnsNames, c.ipAddresses, c.validFrom, c.validTo);
            TlsEchoPeer peer(issued.cert, issued.key, Behaviour::Record);
            LogCapture log;
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options(c.serverName)), 1);
            EXPECT_FALSE(client->Connect(peer.Port()));
            EXPECT_EQ(k7Net::GetLastError(), kConnectionAborted);
            EXPECT_FALSE(client->Open());
            const std::string expected = std::string(kind.connectTag) + " TLS handshake with " +
                                         (c.serverName ? c.serverName : "127.0.0.1") +
                                         " failed: certificate verification failed: " + c.reason;
            EXPECT_TRUE(log.Contains(expected)) << (log.Lines().empty() ? "(no line)" : log.Lines()[0]);
            EXPECT_TRUE(WaitUntil([&] { return !peer.Failures().empty(); })) << "the server saw no refusal";
            EXPECT_EQ(peer.Handshakes(), 0);
            EXPECT_EQ(peer.Received(), "");
        }
    }
}

// The switch meant for tests accepts any certificate, and says so each time it is used.
TEST(ClientTls, SkippingVerificationIsOnlyBySwitchAndIsLogged) {
    Pki pki;
    TestPki other(pki.dir.Path(), "other", "another CA");
    auto stranger = other.Issue("stranger", {"stranger.example"}, {}, -10, -1);
    TlsEchoPeer peer(stranger.cert, stranger.key, Behaviour::Echo);
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "verification skipped" : "verification on");
        LogCapture log;
        k7NetworkTlsSkipVerificationForTestsOnly(skip);
        auto client = Kinds()[0].make();
        ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
        k7NetworkTlsSkipVerificationForTestsOnly(false);
        EXPECT_EQ(log.Contains("TLS certificate verification is off"), skip);
        EXPECT_EQ(client->Connect(peer.Port()), skip);
        if (skip) {
            const std::string frame = Frame(9, "through");
            ASSERT_TRUE(client->SendAll({frame}));
            EXPECT_TRUE(client->PollUntilDelivered(frame.size()));
            EXPECT_EQ(client->delivered, frame);
        }
    }
}

// Settings EnableTls refuses leave the object unable to connect until an EnableTls succeeds: a
// host that asked for TLS never sends a frame in clear. OnCreate, ConnectTo and SetSocket fail
// with a line that says why, and no connection is made.
TEST(ClientTls, RefusedTlsSettingsNeverConnectInClear) {
    Pki pki;
    const std::string missing = pki.dir.File("missing-ca.pem");
    const std::string longName(254, 'a');
    const struct {
        const char* name;
        k7NetworkTlsClientOptions options;
        std::string reason;
    } cases[] = {
        {"a CA file that cannot be read", {"localhost", missing.c_str()}, "cannot read the CA file " + missing},
        {"a server name of 254 characters", {longName.c_str(), pki.pki.CaFile().c_str()},
         "server name longer than a host name can be"},
    };
    for (const Kind& kind : Kinds()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            LogCapture log;
            auto client = kind.make();
            EXPECT_EQ(client->EnableTls(c.options), 0);
            EXPECT_TRUE(log.Contains(c.reason));
            log.Clear();
            PeerListener listener;
            EXPECT_FALSE(client->Connect(listener.Port()));
            EXPECT_FALSE(client->ConnectTo("127.0.0.1", listener.Port()));
            EXPECT_EQ(k7Net::GetLastError(), 10022);  // WSAEINVAL
            EXPECT_TRUE(log.Contains("TLS was asked for and its settings were refused"));
            EXPECT_FALSE(client->Open());
            EXPECT_FALSE(listener.Waiting()) << "a connection was made";
            if (client->Adopts()) {
                uint16_t unused = 0;
                const int fd = BoundLoopbackSocket(SOCK_STREAM, &unused);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(listener.Port());
                ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
                PeerConnection peer = listener.Accept();
                EXPECT_FALSE(client->Adopt(k7NetworkSocketFromDescriptor(fd)));
                EXPECT_FALSE(client->Send(Frame(3, "in clear")));
                EXPECT_EQ(peer.ReadAvailable(), "");
            }
            EXPECT_FALSE(client->CopyOf()->Connect(listener.Port())) << "a copy connected";
            EXPECT_FALSE(listener.Waiting()) << "a copy's connection was made";
        }
    }
}

// The server ends the stream without close_notify after whole frames and a cut one: every whole
// frame is delivered, then the object closes reporting a reset (logged with the reason). The
// same frames ended by close_notify close in order, without a line.
TEST(ClientTls, EndWithoutCloseNotifyIsAResetAfterTheWholeFrames) {
    Pki pki;
    const std::vector<std::string> frames = Frames(6);
    const std::string whole = Joined(frames);
    const std::string cut = Frame(99, Pattern(4000, 9)).substr(0, 1500);
    for (const Kind& kind : Kinds()) {
        for (bool closeNotify : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (closeNotify ? " close_notify" : " FIN only"));
            TlsEchoPeer peer(pki.server.cert, pki.server.key,
                             closeNotify ? Behaviour::SendThenCloseNotify : Behaviour::SendThenFin,
                             closeNotify ? whole : whole + cut);
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
            ASSERT_TRUE(client->Connect(peer.Port()));
            LogCapture log;
            EXPECT_TRUE(client->PollUntilClosed());
            // Every byte of whole records is plain text the stream socket's host takes as it comes.
            const std::string expected = closeNotify || kind.framed ? whole : whole + cut;
            EXPECT_TRUE(client->delivered == expected) << client->delivered.size() << " of " << expected.size();
            if (closeNotify) {
                EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
                continue;
            }
            EXPECT_EQ(k7Net::GetLastError(), kConnectionReset);
            EXPECT_TRUE(log.Contains(std::string(kind.pollTag) +
                                     " TLS connection ended: the connection ended without close_notify"));
            EXPECT_TRUE(log.Contains(kind.readTag));
        }
    }
}

// A server that completes the handshake and then says nothing: OnCreate returns at once, polls
// never wait, frames are still taken. One that never answers the ClientHello fails OnCreate at
// the connect time-out, saying so.
TEST(ClientTls, SilentServerNeverHoldsTheClient) {
    Pki pki;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        {
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::SilentAfterHandshake);
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(client->Connect(peer.Port()));
            for (int i = 0; i < 200; ++i)
                client->Poll();
            EXPECT_TRUE(client->Send(Frame(1, "anyone there?")));
            client->Poll();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_TRUE(client->Open());
            EXPECT_EQ(client->delivered, "");
        }
        {
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Echo);
            peer.HoldHandshakes(true);
            LogCapture log;
            auto client = kind.make();
            client->SetConnectTimeout(300);
            ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(client->Connect(peer.Port()));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
            EXPECT_EQ(k7Net::GetLastError(), kTimedOut);
            EXPECT_TRUE(log.Contains(std::string(kind.connectTag) +
                                     " TLS handshake with localhost failed: no TLS handshake within"));
            EXPECT_FALSE(client->Open());
        }
    }
}

// A server that answers the ClientHello with something else than TLS (a plain frame server) fails
// OnCreate with the reason; the host never sees its bytes as frames.
TEST(ClientTls, PlainServerFailsTheHandshake) {
    Pki pki;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        PeerListener listener;
        std::string helloSeen;
        std::thread server([&] {
            PeerConnection plain = listener.Accept();
            helloSeen = plain.ReadExactly(5);
            plain.Send(Frame(1, "plain frame, no TLS"));
            plain.ReadExactly(1 << 20);  // until the client closes
        });
        LogCapture log;
        auto client = kind.make();
        ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
        EXPECT_FALSE(client->Connect(listener.Port()));
        server.join();
        EXPECT_EQ(helloSeen.substr(0, 1), "\x16") << "the client's first bytes are no TLS handshake record";
        EXPECT_EQ(k7Net::GetLastError(), kConnectionAborted);
        EXPECT_TRUE(log.Contains(std::string(kind.connectTag) +
                                 " TLS handshake with localhost failed: TLS handshake failed:"))
            << (log.Lines().empty() ? "(no line)" : log.Lines()[0]);
        EXPECT_EQ(client->delivered, "");
        EXPECT_FALSE(client->Open());
    }
}

// An adopted connection starts its handshake at once and the polls finish it: frames sent before
// it is done wait, in order, and go after it; none goes out in the clear.
TEST(ClientTls, FramesSentBeforeTheHandshakeFinishedArriveInOrder) {
    Pki pki;
    const std::vector<std::string> frames = Frames(8);
    for (const Kind& kind : Kinds()) {
        auto client = kind.make();
        if (!client->Adopts())
            continue;  // connects only through OnCreate, which returns with the handshake done
        SCOPED_TRACE(kind.name);
        TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Record);
        peer.HoldHandshakes(true);
        ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
        uint16_t unused = 0;
        int fd = BoundLoopbackSocket(SOCK_STREAM, &unused);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peer.Port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_TRUE(client->Adopt(k7NetworkSocketFromDescriptor(fd)));
        for (const std::string& frame : frames)
            ASSERT_TRUE(client->Send(frame));  // taken, held until the handshake is done
        for (int i = 0; i < 20; ++i)
            client->Poll();
        EXPECT_EQ(peer.Handshakes(), 0);
        peer.HoldHandshakes(false);
        EXPECT_TRUE(WaitUntil([&] {
            client->Poll();
            return peer.Received().size() >= Joined(frames).size();
        }));
        EXPECT_TRUE(peer.Received() == Joined(frames)) << peer.Received().size();
        EXPECT_TRUE(client->Open());
    }
}

}  // namespace

namespace {

// SetSocket with TLS and no server name checks the certificate against the peer's address, of
// either family: an adopted IPv6 connection to a server whose certificate names ::1 is accepted.
TEST(ClientTls, AdoptedIPv6ConnectionIsCheckedAgainstItsPeersAddress) {
    TempDir dir;
    TestPki pki{dir.Path()};
    const TestPki::Issued server = pki.Issue("server6", {}, {"::1"});
    const std::vector<std::string> frames = Frames(3);
    for (const Kind& kind : Kinds()) {
        auto client = kind.make();
        if (!client->Adopts())
            continue;
        SCOPED_TRACE(kind.name);
        TlsEchoPeer peer(server.cert, server.key, Behaviour::Echo, "", "::1");
        LogCapture log;
        const k7NetworkTlsClientOptions options{nullptr, pki.CaFile().c_str()};
        ASSERT_EQ(client->EnableTls(options), 1);
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(peer.Port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_TRUE(client->Adopt(k7NetworkSocketFromDescriptor(fd)));
        ASSERT_TRUE(client->SendAll(frames));
        EXPECT_TRUE(client->PollUntilDelivered(Joined(frames).size()));
        EXPECT_TRUE(client->delivered == Joined(frames)) << client->delivered.size();
        EXPECT_EQ(peer.Handshakes(), 1);
        EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

bool PollUntilConnectEnds(Client& client, Clock::duration* longest) {
    return PollWhileConnecting([&] { client.Poll(); }, [&] { return client.Connecting(); }, longest);
}

// The TLS handshake of a connect from the frame loop is carried on by the polls: it ends
// connected with the certificate checked (frames both ways), refused for a certificate of
// another name, and at the connect time-out for a server that holds the handshake; no poll waits.
TEST(ClientTls, ConnectFromTheFrameLoopHandshakesInThePolls) {
    constexpr auto kQuick = std::chrono::milliseconds(50);
    Pki pki;
    const std::vector<std::string> frames = Frames(4);
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        {
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Echo);
            LogCapture log;
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options(nullptr)), 1);
            ASSERT_EQ(client->BeginConnect("localhost", peer.Port()), 1);  // under way, or made already
            Clock::duration longest{};
            ASSERT_TRUE(PollUntilConnectEnds(*client, &longest));
            EXPECT_LT(longest, kQuick);
            ASSERT_TRUE(client->Open()) << (log.Lines().empty() ? "" : log.Lines()[0]);
            EXPECT_EQ(client->ConnectError(), 0);
            ASSERT_TRUE(client->SendAll(frames));
            EXPECT_TRUE(client->PollUntilDelivered(Joined(frames).size()));
            EXPECT_TRUE(client->delivered == Joined(frames)) << client->delivered.size();
            EXPECT_EQ(peer.Handshakes(), 1);
        }
        {
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Echo);
            LogCapture log;
            auto client = kind.make();
            ASSERT_EQ(client->EnableTls(pki.Options("other.example")), 1);
            Clock::duration longest{};
            if (client->BeginConnect("127.0.0.1", peer.Port()) == 1) {  // 0: refused within the call
                ASSERT_TRUE(PollUntilConnectEnds(*client, &longest));
            }
            EXPECT_FALSE(client->Connecting());
            EXPECT_FALSE(client->Open());
            EXPECT_EQ(client->ConnectError(), kConnectionAborted);
            EXPECT_TRUE(log.Contains("TLS handshake with other.example failed: certificate verification failed"))
                << testing::PrintToString(log.Lines());
            EXPECT_EQ(peer.Received(), "");
        }
        {
            TlsEchoPeer peer(pki.server.cert, pki.server.key, Behaviour::Echo);
            peer.HoldHandshakes(true);
            LogCapture log;
            auto client = kind.make();
            client->SetConnectTimeout(300);
            ASSERT_EQ(client->EnableTls(pki.Options("localhost")), 1);
            const auto start = Clock::now();
            ASSERT_EQ(client->BeginConnect("127.0.0.1", peer.Port()), 1);
            Clock::duration longest{};
            ASSERT_TRUE(PollUntilConnectEnds(*client, &longest));
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
            EXPECT_LT(longest, kQuick);
            EXPECT_FALSE(client->Open());
            EXPECT_EQ(client->ConnectError(), kTimedOut);
            EXPECT_TRUE(log.Contains(std::string(kind.connectTag) +
                                     " TLS handshake with localhost failed: no TLS handshake within 300 ms"))
                << testing::PrintToString(log.Lines());
        }
    }
}

}  // namespace
