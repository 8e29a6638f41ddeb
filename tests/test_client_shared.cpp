// What the three polled TCP clients (packet, stream and callback socket) share: every byte that
// arrived before the peer's close (orderly or a reset) is delivered before the object closes, a
// packet whose size word passes its buffer is never sent, a connect that is never answered ends
// at a time limit, and (packet and stream socket) a frame the system takes only in part is
// finished by later polls without holding the caller. Each case runs on every class it concerns.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "k7Base/k7Net.h"
#include "k7Network/k7Network.h"
#include "k7ClientSinks.h"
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
    // Connects by host text (a name or an address), as ConnectTo does.
    virtual bool ConnectTo(const char* host, uint16_t port) = 0;
    virtual void Poll() = 0;
    virtual bool Open() const = 0;
    // True when the class reports the packet as sent (or taken for sending).
    virtual bool Send(k7NetworkPacket* packet) = 0;
    // The class's own result of sending these bytes (packet and stream socket only).
    virtual int SendBytes(const std::string& bytes) = 0;
    virtual void Close() = 0;
    // BeginConnect: 1 when under way or made, 0 when it failed at once.
    virtual int BeginConnect(const char* host, uint16_t port) = 0;
    virtual bool Connecting() const = 0;
    virtual int ConnectError() const = 0;
    virtual void SetPollBudget(int bytes) = 0;
    virtual void SetCloseLinger(uint32_t milliseconds) = 0;
    virtual k7SocketHandle Handle() const = 0;
    virtual void SetConnectTimeout(uint32_t milliseconds) = 0;
    virtual uint32_t ConnectTimeout() const = 0;
    // The connect time-out of a copy of the client.
    virtual uint32_t CopysConnectTimeout() const = 0;
    std::string delivered;  // the bytes handed to the host, in order
};

// The parts of Client that only call the class's own accessors of the same name.
template <class Socket>
class ClientOf : public Client {
protected:
    Socket m_Socket;

public:
    void SetConnectTimeout(uint32_t milliseconds) override { m_Socket.setConnectTimeout(milliseconds); }
    uint32_t ConnectTimeout() const override { return m_Socket.getConnectTimeout(); }
    uint32_t CopysConnectTimeout() const override { return Socket(m_Socket).getConnectTimeout(); }
    bool Connecting() const override { return m_Socket.IsConnecting() == 1; }
    int ConnectError() const override { return m_Socket.GetConnectError(); }
    void SetPollBudget(int bytes) override { m_Socket.setPollBudget(bytes); }
    void SetCloseLinger(uint32_t milliseconds) override { m_Socket.setCloseLinger(milliseconds); }
    k7SocketHandle Handle() const override { return m_Socket.Handle(); }
};

// The packet and stream sockets: the same members under the same names.
template <class Socket>
class PolledSocketClient : public ClientOf<Socket> {
public:
    PolledSocketClient() { this->m_Socket.sink = &this->delivered; }
    bool Connect(uint16_t port) override { return this->m_Socket.OnCreate(kLoopback, port) == 1; }
    bool ConnectTo(const char* host, uint16_t port) override { return this->m_Socket.ConnectTo(host, port) == 1; }
    int BeginConnect(const char* host, uint16_t port) override { return this->m_Socket.BeginConnect(host, port); }
    void Poll() override { this->m_Socket.SelectEvent(); }
    bool Open() const override { return this->m_Socket.IsConnected() == 1; }
    bool Send(k7NetworkPacket* packet) override { return this->m_Socket.SendPacketMessage(packet) > 0; }
    int SendBytes(const std::string& bytes) override {
        return this->m_Socket.SendPacketMessage(bytes.data(), static_cast<int>(bytes.size()));
    }
    void Close() override { this->m_Socket.DisConnect(); }
};

class CallbackSocketClient : public ClientOf<CallbackSocket> {
public:
    CallbackSocketClient() { m_Socket.sink = &delivered; }
    bool Connect(uint16_t port) override { return m_Socket.OnCreate(kLoopback, port, nullptr, nullptr) == 1; }
    bool ConnectTo(const char* host, uint16_t port) override {
        return m_Socket.ConnectTo(host, port, nullptr, nullptr) == 1;
    }
    int BeginConnect(const char* host, uint16_t port) override {
        return m_Socket.BeginConnect(host, port, nullptr, nullptr);
    }
    void Poll() override { m_Socket.SelectEvent(); }
    bool Open() const override { return m_Socket.Open(); }
    bool Send(k7NetworkPacket* packet) override { return m_Socket.SendMessage(packet) > 0; }
    int SendBytes(const std::string&) override {
        ADD_FAILURE() << "the callback socket sends packets only";
        return -1;
    }
    void Close() override { m_Socket.OnDestroy(); }
};

struct Kind {
    const char* name;
    std::function<std::unique_ptr<Client>()> make;
    const char* refusedFrameLog;  // the line logged for a frame too large to send; "" for none
    const char* connectTag;       // the tag of a failed connect's log line
    const char* closeTag;         // the tag of the line that reports bytes a close could not deliver
    bool framed;                  // delivers whole frames only (the stream socket's host takes any bytes)
    bool sendsBytes;              // sends bytes given by the host, holding a frame's rest itself
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"k7NetworkClientSocket", [] { return std::make_unique<PolledSocketClient<PacketSocket>>(); },
         "[k7NetworkClientSocket::SendPacketMessage] lastError = 10040", "[k7NetworkClientSocket::OnConnectTo]",
         "[k7NetworkClientSocket::DisConnect]", true, true},
        {"k7NetworkClientSocket2", [] { return std::make_unique<PolledSocketClient<StreamSocket>>(); },
         "[k7NetworkClientSocket2::SendPacketMessage] lastError = 10040", "[k7NetworkClientSocket2::OnConnectTo]",
         "[k7NetworkClientSocket2::DisConnect]", false, true},
        {"k7NetworkTCPSocket", [] { return std::make_unique<CallbackSocketClient>(); }, "",
         "[k7NetworkClientSocket::OnConnectTo]", "[k7NetworkTCPSocket::OnDestroy]", true, false},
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
    // receiveBuffer > 0: the peer's receive buffer, so that a peer that stops reading soon
    // leaves the client's system full.
    explicit Connected(const Kind& kind, int receiveBuffer = 0) : listener(receiveBuffer), client(kind.make()) {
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

// The peer resets with frames still unread on the client (the system keeps them after the
// reset): every whole frame that arrived before it is delivered, over as many polls as that
// takes, and then the object closes. A frame cut by the reset is not delivered by the framing
// classes; the stream socket's host, which takes any bytes, gets every byte. Also when a send of
// the client meets the reset first (no error is then left pending for the poll to see).
TEST(ClientShared, EveryWholeFrameBeforeAResetIsDelivered) {
    struct Case {
        const char* name;
        std::string whole;  // whole frames
        std::string cut;    // the start of one more frame
        bool sendFirst;     // a send of the client meets the reset before the poll
    };
    const std::string sixth = Frame(6, Pattern(3000, 6));
    const std::vector<Case> cases = {
        {"5 frames", Frames(5, 4000), "", false},
        {"5 frames, a send meets the reset", Frames(5, 4000), "", true},
        {"5 frames and half of a sixth", Frames(5, 4000), sixth.substr(0, sixth.size() / 2), false},
        {"3 largest frames", Frames(3, k7NetworkPacket::kMaxDataSize), "", false},
        {"one byte of a size word", Frames(2, 100), sixth.substr(0, 1), true},
    };
    for (const Kind& kind : Kinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            Connected connected(kind);
            connected.peer.Send(c.whole + c.cut);
            connected.peer.Reset();
            LogCapture log;  // a send that meets the reset is logged
            if (c.sendFirst) {
                k7NetworkPacket probe(1);
                probe.WriteData("?", 1);
                ASSERT_TRUE(WaitUntil([&] { return !connected.client->Send(&probe); }));
            }
            ASSERT_TRUE(connected.PollUntilClosed());
            const std::string expected = kind.framed ? c.whole : c.whole + c.cut;
            EXPECT_EQ(connected.client->delivered.size(), expected.size());
            EXPECT_TRUE(connected.client->delivered == expected) << "the delivered bytes differ from the sent";
        }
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

// --- a connect that is never answered --------------------------------------------------------

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The limit the host sets before OnCreate is the one it waits: a table of limits on every class.
// 0 restores the default; a copy keeps the limit.
TEST(ClientShared, UnansweredConnectEndsAtTheLimitTheHostSet) {
    for (const Kind& kind : Kinds()) {
        std::unique_ptr<Client> client = kind.make();
        EXPECT_EQ(client->ConnectTimeout(), 5000u) << kind.name;
        for (uint32_t limit : {200u, 1500u}) {
            SCOPED_TRACE(std::string(kind.name) + ": " + std::to_string(limit) + " ms");
            StalledListener stalled;
            client->SetConnectTimeout(limit);
            EXPECT_EQ(client->ConnectTimeout(), limit);
            EXPECT_EQ(client->CopysConnectTimeout(), limit);
            LogCapture log;
            const Clock::time_point start = Clock::now();
            EXPECT_FALSE(client->Connect(stalled.Port()));
            const double held = SecondsSince(start);
            EXPECT_EQ(k7Net::GetLastError(), 10060);
            EXPECT_GE(held, limit / 1000.0 - 0.01);
            EXPECT_LT(held, limit / 1000.0 + 2.0);
            EXPECT_TRUE(log.Contains(std::string(kind.connectTag) + " no answer within " + std::to_string(limit) +
                                     " ms: Connection timed out (error 10060)"))
                << (log.Lines().empty() ? "" : log.Lines()[0]);
            EXPECT_FALSE(client->Open());
        }
        client->SetConnectTimeout(0);
        EXPECT_EQ(client->ConnectTimeout(), 5000u);
        // A peer that answers is not affected by a short limit.
        client->SetConnectTimeout(200);
        PeerListener answering;
        EXPECT_TRUE(client->Connect(answering.Port()));
    }
}

// A connect whose SYN the peer's system drops (its accept queue is full) holds the caller only up
// to the limit (5 s when the host set none), then fails with WSAETIMEDOUT (10060) and a log
// line; the object is closed and connects again at once to a listener that answers.
TEST(ClientShared, UnansweredConnectEndsAtTheDefaultLimit) {
    double longest = 0;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        StalledListener stalled;
        std::unique_ptr<Client> client = kind.make();
        LogCapture log;
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(client->Connect(stalled.Port()));
        const double held = SecondsSince(start);
        longest = std::max(longest, held);
        EXPECT_EQ(k7Net::GetLastError(), 10060);
        EXPECT_GE(held, 4.5);
        EXPECT_LT(held, 8.0);  // a blocking connect waits about 130 s
        EXPECT_TRUE(log.Contains(kind.connectTag));
        EXPECT_TRUE(log.Contains("(error 10060)"));
        EXPECT_FALSE(client->Open());
        PeerListener answering;
        EXPECT_TRUE(client->Connect(answering.Port()));
        EXPECT_TRUE(client->Open());
    }
    RecordProperty("longest_connect_ms", static_cast<int>(longest * 1000));
    std::printf("longest time OnCreate held the caller: %.3f s\n", longest);
}

// Signals that arrive while the connect waits run their handlers at once and do not make the
// wait longer: the limit still ends it.
TEST(ClientShared, SignalsDuringAnUnansweredConnectAreHandled) {
    static std::atomic<int> handled{0};
    struct sigaction action {};
    action.sa_handler = [](int) { handled.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        StalledListener stalled;
        std::unique_ptr<Client> client = kind.make();
        LogCapture log;
        handled = 0;
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        const pthread_t connecting = ::pthread_self();
        std::thread signaller([&] {
            std::unique_lock<std::mutex> guard(lock);
            while (!changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return done; }))
                ::pthread_kill(connecting, SIGTERM);
        });
        const Clock::time_point start = Clock::now();
        const bool connected = client->Connect(stalled.Port());
        const double held = SecondsSince(start);
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        changed.notify_all();
        signaller.join();
        EXPECT_FALSE(connected);
        EXPECT_EQ(k7Net::GetLastError(), 10060);
        EXPECT_GT(handled.load(), 10);  // one about every 100 ms while the connect waited
        EXPECT_LT(held, 8.0);
        EXPECT_FALSE(client->Open());
        std::printf("%s: OnCreate held the caller %.3f s, %d signals handled meanwhile\n", kind.name, held,
                    handled.load());
    }
    ::sigaction(SIGTERM, &previous, nullptr);
}

// --- a frame the system takes only in part (packet and stream socket) ---------------------------

// The peer stops reading. Every send returns at once: what the system cannot take of a frame is
// held and finished by later polls, frames sent after it follow it, and past the hold's bound a
// send is refused (-1, 10055 logged) while the connection stays. The peer then receives exactly
// the frames reported as sent, whole and in order: when it reads again while the host polls,
// and when the host closes with bytes still held (they go out before the end of the stream).
TEST(ClientShared, PartlySentFrameIsFinishedByLaterPolls) {
    enum class Then { PeerReadsWhileTheHostPolls, HostCloses };
    for (const Kind& kind : Kinds()) {
        if (!kind.sendsBytes)
            continue;  // the callback socket holds its one packet itself (its own tests)
        for (Then then : {Then::PeerReadsWhileTheHostPolls, Then::HostCloses}) {
            SCOPED_TRACE(std::string(kind.name) + (then == Then::HostCloses ? ": host closes" : ": host polls"));
            Connected connected(kind, 4096);
            Client& client = *connected.client;
            client.Poll();  // selected: non-blocking from now on
            LogCapture log;
            std::string expected;
            double longestCall = 0;
            bool bounded = false;
            for (int i = 0; i < 20000 && !bounded && client.Open(); ++i) {
                const std::string frame = Frame(static_cast<uint16_t>(i), Pattern(3000 + i % 1001, i));
                const Clock::time_point start = Clock::now();
                const int result = client.SendBytes(frame);
                longestCall = std::max(longestCall, SecondsSince(start));
                if (result == static_cast<int>(frame.size())) {
                    expected += frame;
                    continue;
                }
                ASSERT_EQ(result, -1);
                const int error = k7Net::GetLastError();
                ASSERT_TRUE(error == 10035 || error == 10055) << error;  // system full / hold full
                bounded = error == 10055;
            }
            EXPECT_TRUE(bounded) << "no send was refused for the hold's bound";
            EXPECT_TRUE(client.Open());
            EXPECT_LT(longestCall, 1.0) << "a send held the caller";
            RecordProperty("longest_send_ms", static_cast<int>(longestCall * 1000));

            std::string received;
            if (then == Then::HostCloses) {
                client.Close();
                ASSERT_TRUE(WaitUntil([&] {
                    char buffer[65536];
                    ssize_t n = ::recv(connected.peer.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0)
                        received.append(buffer, static_cast<size_t>(n));
                    return n == 0;
                }, std::chrono::seconds(20)));
            } else {
                ASSERT_TRUE(WaitUntil([&] {
                    received += connected.peer.ReadAvailable();
                    client.Poll();
                    return received.size() >= expected.size();
                }, std::chrono::seconds(20)));
                // The hold is empty again: the next frame goes out at once.
                const std::string after = Frame(0xFFFF, "after the hold");
                EXPECT_EQ(client.SendBytes(after), static_cast<int>(after.size()));
                expected += after;
                received += connected.peer.ReadExactly(after.size());
                EXPECT_TRUE(client.Open());
            }
            EXPECT_EQ(received.size(), expected.size());
            EXPECT_TRUE(received == expected) << "the stream differs from the frames reported as sent";
        }
    }
}

}  // namespace

namespace {

// A refused connect tells why through both ways of connecting: the error and the system's errno
// stay the thread's last error, and the log line carries the system's own text.
TEST(ClientShared, RefusedConnectKeepsTheSystemsReason) {
    RefusingPort refusing;
    for (const Kind& kind : Kinds()) {
        for (bool byHostText : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (byHostText ? " ConnectTo" : " OnCreate"));
            LogCapture log;
            auto client = kind.make();
            EXPECT_FALSE(byHostText ? client->ConnectTo("127.0.0.1", refusing.Port()) : client->Connect(refusing.Port()));
            EXPECT_EQ(k7Net::GetLastError(), 10061);
            EXPECT_EQ(k7Net::GetLastSystemError(), ECONNREFUSED);
            ASSERT_EQ(log.Lines().size(), 1u);
            EXPECT_NE(log.Lines()[0].find(kind.connectTag), std::string::npos) << log.Lines()[0];
            EXPECT_NE(log.Lines()[0].find("Connection refused"), std::string::npos) << log.Lines()[0];
            EXPECT_EQ(log.Lines()[0].find("no system error"), std::string::npos) << log.Lines()[0];
            EXPECT_FALSE(client->Open());
        }
    }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

bool PollUntilConnectEnds(Client& client, Clock::duration* longest) {
    return PollWhileConnecting([&] { client.Poll(); }, [&] { return client.Connecting(); }, longest);
}

// BeginConnect returns at once and the polls carry the connect on, none of them waiting: to a
// listening peer it ends connected (frames go both ways), to a refused port with the system's
// reason, to a peer that never answers at the connect time-out the host set; a DisConnect while
// it is under way gives it up.
TEST(ClientShared, ConnectFromTheFrameLoopNeverHoldsIt) {
    constexpr auto kQuick = std::chrono::milliseconds(50);  // far above a poll, far below a held connect
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        {
            PeerListener listener;
            auto client = kind.make();
            const auto start = Clock::now();
            ASSERT_EQ(client->BeginConnect("127.0.0.1", listener.Port()), 1);
            EXPECT_LT(Clock::now() - start, kQuick);
            Clock::duration longest{};
            ASSERT_TRUE(PollUntilConnectEnds(*client, &longest));
            EXPECT_LT(longest, kQuick);
            ASSERT_TRUE(client->Open());
            EXPECT_EQ(client->ConnectError(), 0);
            PeerConnection peer = listener.Accept();
            const std::string frame = Frame(7, "after a connect from the loop");
            k7NetworkPacket packet;
            packet.CopyToBuffer(frame.data(), static_cast<int>(frame.size()), 0);
            EXPECT_TRUE(client->Send(&packet));
            EXPECT_EQ(peer.ReadExactly(frame.size()), frame);
            peer.Send(frame);
            EXPECT_TRUE(WaitUntil([&] {
                client->Poll();
                return client->delivered == frame;
            }));
        }
        {
            RefusingPort refusing;
            LogCapture log;
            auto client = kind.make();
            Clock::duration longest{};
            if (client->BeginConnect("127.0.0.1", refusing.Port()) == 1) {
                ASSERT_TRUE(PollUntilConnectEnds(*client, &longest));
            }
            EXPECT_FALSE(client->Connecting());
            EXPECT_FALSE(client->Open());
            EXPECT_EQ(client->ConnectError(), 10061);
            EXPECT_TRUE(log.Contains("Connection refused")) << testing::PrintToString(log.Lines());
        }
        {
            StalledListener stalled;
            LogCapture log;
            auto client = kind.make();
            client->SetConnectTimeout(300);
            const auto start = Clock::now();
            ASSERT_EQ(client->BeginConnect("127.0.0.1", stalled.Port()), 1);
            EXPECT_TRUE(client->Connecting());
            EXPECT_FALSE(client->Open());
            k7NetworkPacket packet(1);
            EXPECT_FALSE(client->Send(&packet)) << "a send before the connection is made";
            Clock::duration longest{};
            ASSERT_TRUE(PollUntilConnectEnds(*client, &longest));
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
            EXPECT_LT(longest, kQuick);
            EXPECT_FALSE(client->Open());
            EXPECT_EQ(client->ConnectError(), 10060);
            EXPECT_TRUE(log.Contains(std::string(kind.connectTag) + " no answer from \"127.0.0.1\" within 300 ms"))
                << testing::PrintToString(log.Lines());
        }
        {
            StalledListener stalled;
            LogCapture log;
            auto client = kind.make();
            ASSERT_EQ(client->BeginConnect("127.0.0.1", stalled.Port()), 1);
            client->Poll();
            client->Close();
            EXPECT_FALSE(client->Connecting());
            client->Poll();
            EXPECT_FALSE(client->Open());
            EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
        }
    }
}

// A burst that waits whole in the client's system is delivered by one poll, parsed as it would
// be over many; a budget the host set stops a poll after about that many bytes, and the polls
// after it deliver the rest, in order.
TEST(ClientShared, OnePollDeliversWhatWaitsUpToTheBudget) {
    constexpr size_t kBurst = 256 * 1024;
    const std::string burst = Frames(static_cast<int>(kBurst / 4004 + 1), 4000);
    for (const Kind& kind : Kinds()) {
        for (int budget : {0, 64 * 1024}) {
            SCOPED_TRACE(std::string(kind.name) + " budget " + std::to_string(budget));
            Connected connected(kind);
            if (budget != 0)
                connected.client->SetPollBudget(budget);
            const int fd = k7NetworkDescriptorOfSocket(connected.client->Handle());
            ASSERT_GE(fd, 0);
            int room = 4 << 20;
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)), 0);
            connected.client->Poll();  // selected once: what follows is the burst alone
            connected.peer.Send(burst);  // returns once the client's system holds every byte
            connected.client->Poll();
            if (budget == 0) {
                EXPECT_EQ(connected.client->delivered.size(), burst.size());
            } else {
                EXPECT_GE(connected.client->delivered.size(), static_cast<size_t>(budget) - 8912);
                EXPECT_LE(connected.client->delivered.size(), static_cast<size_t>(budget) + 8912);
                EXPECT_TRUE(WaitUntil([&] {
                    connected.client->Poll();
                    return connected.client->delivered.size() >= burst.size();
                }));
            }
            EXPECT_TRUE(connected.client->delivered == burst) << connected.client->delivered.size();
            EXPECT_TRUE(connected.client->Open());
        }
    }
}

}  // namespace

namespace {

// The peer's TCP state (netinet/tcp.h numbering): 7 once a reset ended its connection.
int TcpStateOf(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

// The client's sends take frames until the system and the client are full (the client's send
// buffer made small, the peer not reading); returns every byte the sends accepted, in order.
std::string FillUntilRefused(Client& client, const Kind& kind) {
    const int fd = k7NetworkDescriptorOfSocket(client.Handle());
    int small = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    client.Poll();  // selected: sends never wait from now on
    std::string accepted;
    for (int i = 0; i < 100000; ++i) {
        const std::string frame = Frame(static_cast<uint16_t>(i), Pattern(4000, static_cast<unsigned>(i)));
        bool taken;
        if (kind.sendsBytes) {
            taken = client.SendBytes(frame) == static_cast<int>(frame.size());
        } else {
            k7NetworkPacket packet;
            packet.CopyToBuffer(frame.data(), static_cast<int>(frame.size()), 0);
            taken = client.Send(&packet);
        }
        if (!taken)
            break;
        accepted += frame;
    }
    return accepted;
}

// What a client close owes the bytes its sends accepted: a peer that reads them within the
// bound the host set gets every one and then the end of the stream; one that reads too slowly,
// or takes nothing, is reset at that bound (not earlier, not later), and the bytes it missed are
// reported in a log line.
TEST(ClientShared, CloseDeliversWhatSendsAcceptedWithinItsBoundOrReportsTheLoss) {
    constexpr uint32_t kBoundMs = 1500;
    struct Case {
        const char* name;
        size_t readBytes;  // per read of the peer; 0: it never reads
        int pauseMs;       // between its reads
        bool delivered;
    } cases[] = {
        {"reads steadily", 16384, 5, true},
        {"reads too slowly", 1024, 50, false},
        {"takes nothing", 0, 0, false},
    };
    for (const Kind& kind : Kinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": peer " + c.name);
            Connected connected(kind, 4096);
            connected.client->SetCloseLinger(kBoundMs);
            const std::string accepted = FillUntilRefused(*connected.client, kind);
            ASSERT_GT(accepted.size(), 40000u);  // more than the peer's system takes before the close
            LogCapture log;
            const auto closed = std::chrono::steady_clock::now();
            connected.client->Close();
            std::string received;
            bool ended = false, reset = false;
            const bool settled = WaitUntil([&] {
                if (c.readBytes > 0) {
                    std::vector<char> buffer(c.readBytes);
                    const ssize_t n = ::recv(connected.peer.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (n > 0)
                        received.append(buffer.data(), static_cast<size_t>(n));
                    ended = n == 0;
                    reset = n < 0 && errno == ECONNRESET;
                    if (!ended && !reset)
                        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));  // the peer's pace
                } else {
                    reset = TcpStateOf(connected.peer.Fd()) == 7;
                }
                return ended || reset;
            }, std::chrono::seconds(8));
            const auto took = std::chrono::steady_clock::now() - closed;
            ASSERT_TRUE(settled) << "neither the end nor a reset within 8 s";
            EXPECT_EQ(received, accepted.substr(0, received.size())) << "the peer got other bytes than the sends took";
            if (c.delivered) {
                EXPECT_TRUE(ended);
                EXPECT_EQ(received.size(), accepted.size());
                EXPECT_FALSE(log.Contains(kind.closeTag)) << testing::PrintToString(log.Lines());
                continue;
            }
            EXPECT_TRUE(reset);
            EXPECT_GE(took, std::chrono::milliseconds(kBoundMs - 100));
            EXPECT_LT(took, std::chrono::milliseconds(kBoundMs + 1500));
            EXPECT_TRUE(WaitUntil([&] { return log.Contains(std::string(kind.closeTag) + " "); }))
                << testing::PrintToString(log.Lines());
            EXPECT_TRUE(log.Contains("did not reach the peer within 1500 ms")) << testing::PrintToString(log.Lines());
        }
    }
}

}  // namespace
