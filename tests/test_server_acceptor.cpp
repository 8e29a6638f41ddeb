// k7NetworkServerSocket and k7NetworkAcceptor: listening, bounded waits, failed opens.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "k7ServerKit.h"

namespace {

uint32_t LoopbackAddress() { return inet_addr("127.0.0.1"); }

// A port with a live listener on it (so that the server cannot bind it).
struct TakenPort {
    k7test::PeerListener listener;
    uint16_t Port() const { return listener.Port(); }
};

}  // namespace

TEST(ServerSocket, ListensAndAcceptsWithinItsTimeout) {
    k7NetworkServerSocket server;
    EXPECT_EQ(server.getListenSocket(), K7_INVALID_SOCKET);
    ASSERT_EQ(server.OnCreate(LoopbackAddress(), 0, 0x7FFFFFFF), 1);
    EXPECT_NE(server.getListenSocket(), K7_INVALID_SOCKET);
    const uint16_t port = server.getLocalPort();

    k7os::timeval zero{0, 0};
    k7SockAddrIn peer{};
    int length = sizeof(peer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.AcceptConnection(&zero, &peer, &length), K7_INVALID_SOCKET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    k7servertest::Client client(port);
    k7os::timeval wait{1, 0};
    k7SocketHandle accepted = server.AcceptConnection(&wait, &peer, &length);
    EXPECT_NE(accepted, K7_INVALID_SOCKET);
    EXPECT_EQ(peer.sin_addr.s_addr, LoopbackAddress());
    k7NetworkSession session;  // closes the accepted socket when it goes
    session.OnCreate(accepted, &peer);

    server.OnDestroy();
    EXPECT_EQ(server.getListenSocket(), K7_INVALID_SOCKET);
    EXPECT_FALSE(k7test::ListensHere(port));
}

TEST(ServerSocket, APortInUseCannotBeBoundAndTheLogSaysWhere) {
    TakenPort taken;
    k7test::LogCapture log;
    k7NetworkServerSocket server;
    EXPECT_EQ(server.OnCreate(LoopbackAddress(), taken.Port(), 5), 0);
    EXPECT_NE(server.getListenSocket(), K7_INVALID_SOCKET);  // kept for the owner to close
    ASSERT_EQ(log.Lines().size(), 1u);
    const std::string line = log.Lines()[0];
    EXPECT_NE(line.find("[k7NetworkServerSocket::OnCreate] bind 127.0.0.1:" + std::to_string(taken.Port()) + ":"),
              std::string::npos) << line;
    EXPECT_NE(line.find(std::strerror(EADDRINUSE)), std::string::npos) << line;
}

// The layer gathers the answers to one receive itself, so accepted connections send without
// waiting for the peer's acknowledgement (Nagle's algorithm is off).
TEST(ServerAcceptor, AcceptedConnectionsSendWithoutDelay) {
    k7servertest::Server<> server(1, 1);
    k7servertest::Client client(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    const int fd = k7NetworkDescriptorOfSocket(server.Session(0)->m_Socket);
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

TEST(ServerAcceptor, TheSecondOfThreeSocketsFails) {
    k7NetworkRegisterMetas();
    TakenPort taken;
    uint32_t addresses[3] = {LoopbackAddress(), LoopbackAddress(), LoopbackAddress()};
    uint16_t ports[3] = {0, taken.Port(), 0};
    uint8_t polls[3] = {100, 0, 50};
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    k7NetworkAcceptor* acceptor = k7NetworkAcceptor::_NewObject();
    EXPECT_EQ(acceptor->OnCreate(3, addresses, ports, polls, &manager, &handler), 0);
    EXPECT_FALSE(acceptor->IsRunning());
    EXPECT_NE(acceptor->m_ppServerSocket[0], nullptr);
    EXPECT_NE(acceptor->m_ppServerSocket[1], nullptr);
    EXPECT_EQ(acceptor->m_ppServerSocket[2], nullptr);
    const uint16_t first = acceptor->m_ppServerSocket[0] ? acceptor->m_ppServerSocket[0]->getLocalPort() : 0;
    ASSERT_NE(first, 0);
    acceptor->Release();  // releases the two sockets made
    EXPECT_FALSE(k7test::ListensHere(first));
}

TEST(ServerAcceptor, StartsAndStops) {
    k7NetworkRegisterMetas();
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    ASSERT_EQ(handler.OnCreate(1, &manager), 1);
    struct Case { const char* name; uint8_t count; };
    for (Case c : {Case{"no socket at all", 0}, Case{"destroyed at once", 1}}) {
        uint32_t address = LoopbackAddress();
        uint16_t port = 0;
        uint8_t poll = 0;
        k7NetworkAcceptor* acceptor = k7NetworkAcceptor::_NewObject();
        EXPECT_EQ(acceptor->OnCreate(c.count, &address, &port, &poll, &manager, &handler), 1) << c.name;
        EXPECT_TRUE(acceptor->IsRunning() || acceptor->GetExitCode() == 0) << c.name;
        EXPECT_STREQ(acceptor->GetName(), "k7Acceptor");
        acceptor->Release();  // joins the thread
    }
}

namespace {

// Notes the listening port of each connection it is lent, in the order the acceptor takes them;
// while s_bHold is set, the first one keeps the acceptor in OnCreate.
class PortNotingSession : public k7NetworkSession {
public:
    static std::mutex s_Mutex;
    static std::vector<uint16_t> s_Order;
    static std::atomic<bool> s_bHold;

    static size_t Taken() {
        std::lock_guard<std::mutex> guard(s_Mutex);
        return s_Order.size();
    }
    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(k7NetworkDescriptorOfSocket(socket), reinterpret_cast<sockaddr*>(&local), &length);
        {
            std::lock_guard<std::mutex> guard(s_Mutex);
            s_Order.push_back(ntohs(local.sin_port));
        }
        while (s_bHold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return k7NetworkSession::OnCreate(socket, peer);
    }
};
std::mutex PortNotingSession::s_Mutex;
std::vector<uint16_t> PortNotingSession::s_Order;
std::atomic<bool> PortNotingSession::s_bHold{false};

}  // namespace

// Connections waiting on one socket are taken in batches of 64 per visit, so the poll-time waits
// on the other sockets are paid once per batch and not once per connection, and a socket with a
// long queue still gives the thread to the others after each batch.
TEST(ServerAcceptor, WaitingConnectionsAreTakenInBatchesAndEverySocketGetsItsTurn) {
    constexpr int kEach = 100;  // waiting on each socket
    constexpr size_t kBatch = 64;
    k7NetworkRegisterMetas();
    std::vector<PortNotingSession*> sessions;
    k7List list;
    for (int i = 0; i < 2 * kEach + 1; ++i) {
        sessions.push_back(new PortNotingSession);
        sessions.back()->AddRef();
        list.Add(sessions.back());
    }
    k7NetworkSessionManager manager;
    manager.OnCreate(&list);
    k7NetworkCompletionHandler handler;
    ASSERT_EQ(handler.OnCreate(1, &manager), 1);
    uint32_t addresses[2] = {LoopbackAddress(), LoopbackAddress()};
    uint16_t ports[2] = {0, 0};  // the system picks them: no other program can take them meanwhile
    uint8_t polls[2] = {255, 255};
    k7NetworkAcceptor* acceptor = k7NetworkAcceptor::_NewObject();
    ASSERT_EQ(acceptor->OnCreate(2, addresses, ports, polls, &manager, &handler), 1);
    for (int i = 0; i < 2; ++i)
        ports[i] = acceptor->m_ppServerSocket[i]->getLocalPort();

    PortNotingSession::s_Order.clear();  // a repeated run starts afresh
    PortNotingSession::s_bHold = true;
    std::vector<std::unique_ptr<k7servertest::Client>> clients;
    clients.push_back(std::make_unique<k7servertest::Client>(ports[0]));
    ASSERT_TRUE(k7test::WaitUntil([] { return PortNotingSession::Taken() == 1; }));  // the acceptor is held
    for (uint16_t port : ports)
        for (int i = 0; i < kEach; ++i)
            clients.push_back(std::make_unique<k7servertest::Client>(port));  // they wait in the system's queue
    PortNotingSession::s_bHold = false;
    ASSERT_TRUE(k7test::WaitUntil([] { return PortNotingSession::Taken() == 2 * kEach + 1; }));

    std::vector<uint16_t> order;
    {
        std::lock_guard<std::mutex> guard(PortNotingSession::s_Mutex);
        order = PortNotingSession::s_Order;
    }
    // The held visit goes on with the first socket's queue, then the second socket has its turn.
    std::vector<uint16_t> expected(kBatch, ports[0]);
    expected.insert(expected.end(), kBatch, ports[1]);
    expected.insert(expected.end(), 2 * kEach + 1 - 2 * kBatch - (kEach - kBatch), ports[0]);
    expected.insert(expected.end(), kEach - kBatch, ports[1]);
    EXPECT_EQ(order, expected);

    acceptor->Release();
    handler.OnDestroy();  // the workers stop before the sessions go
    clients.clear();
    manager.DisConnectAllSession();
    manager.OnDestroy();
    for (PortNotingSession* session : sessions)
        session->Release();
}

namespace {

// Lowers this process's descriptor limit so that only `spare` descriptors are left free, and
// restores it when destroyed.
class FewDescriptors {
public:
    explicit FewDescriptors(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &m_Saved);
        int lowestFree = ::dup(0);  // every number below it is taken
        ::close(lowestFree);
        rlimit low = m_Saved;
        low.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~FewDescriptors() { Restore(); }
    void Restore() { ::setrlimit(RLIMIT_NOFILE, &m_Saved); }

private:
    rlimit m_Saved{};
};

// A client socket made while descriptors are plenty; connects later.
int UnconnectedClient() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

bool ConnectClient(int fd, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Sends a frame and waits for its echo (true) or for the server to close (false); "hung" when
// neither comes in time.
std::string EchoOrClose(k7test::PeerConnection& client, const std::string& frame) {
    ::send(client.Fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
    std::string got;
    std::string outcome = "hung";
    k7test::WaitUntil([&] {
        char buffer[256];
        ssize_t n = ::recv(client.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        if (got == frame)
            outcome = "served";
        else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            outcome = "closed";
        return outcome != "hung";
    });
    return outcome;
}

}  // namespace

// Out of descriptors, connections that wait to be accepted are closed at once (their clients
// are not left without an answer), one line is logged for the episode, and once descriptors
// are free again the server accepts and serves as before.
TEST(ServerAcceptor, OutOfDescriptorsWaitingClientsAreClosedAndServingResumesLater) {
    k7servertest::Server<> server(100, 2, 0);
    k7test::LogCapture log;
    constexpr int kClients = 40;
    std::vector<k7test::PeerConnection> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(UnconnectedClient());
    k7test::PeerConnection later(UnconnectedClient());
    const std::string frame = k7test::Frame(1, "are you there");

    FewDescriptors limit(3);
    int served = 0, closed = 0;
    for (auto& client : clients) {
        ASSERT_TRUE(ConnectClient(client.Fd(), server.Port()));  // completes in the listen queue
        std::string outcome = EchoOrClose(client, frame);
        ASSERT_NE(outcome, "hung");
        (outcome == "served" ? served : closed) += 1;
    }
    EXPECT_GE(served, 1);
    EXPECT_GE(closed, kClients - 3);
    int lines = 0;
    for (const std::string& line : log.Lines())
        lines += line.find("out of descriptors") != std::string::npos;
    EXPECT_EQ(lines, 1);

    clients.clear();  // the served clients leave: their descriptors in the server come free
    ASSERT_TRUE(server.WaitForCount(0));
    ASSERT_TRUE(ConnectClient(later.Fd(), server.Port()));
    EXPECT_EQ(EchoOrClose(later, frame), "served");  // still under the low limit
}

// While the acceptor lends its spare descriptor out to close waiting connections, another
// thread of the host keeps making sockets (outgoing connects that are refused), each taking the
// lowest free number for a moment: the spare must come back every time, so that every waiting
// client still gets an answer or a close.
TEST(ServerAcceptor, OutOfDescriptorsTheSpareSurvivesAThreadThatMakesSockets) {
#ifdef K7_TEST_UNDER_UBSAN
    // The churning client's virtual calls run while no descriptor is free, and the sanitizer's
    // vptr check cannot make the pipe it probes memory with: it reports every such call.
    GTEST_SKIP() << "needs descriptors for UndefinedBehaviorSanitizer's vptr check";
#endif
    k7servertest::Server<> server(100, 2, 0);
    k7test::LogCapture log;  // the refused connects' lines
    int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, not listening
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);
    constexpr int kClients = 60;
    std::vector<k7test::PeerConnection> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(UnconnectedClient());
    const std::string frame = k7test::Frame(1, "are you there");

    FewDescriptors limit(3);
    std::atomic<bool> churning{true};
    std::thread churn([&] {
        k7NetworkClientSocket* client = k7NetworkClientSocket::_NewObject();
        while (churning)
            client->OnCreate(address.sin_addr.s_addr, ntohs(address.sin_port));
        client->Release();
    });
    int hung = 0;
    for (size_t i = 0; i < clients.size() && hung == 0; ++i) {
        if (ConnectClient(clients[i].Fd(), server.Port()))  // (a refused connect is an answer too)
            hung += EchoOrClose(clients[i], frame) == "hung";
    }
    churning = false;
    churn.join();
    limit.Restore();
    ::close(refusing);
    EXPECT_EQ(hung, 0);
}
