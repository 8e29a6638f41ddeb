// k7NetworkServerContext: starting and stopping a server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "k7ServerKit.h"

namespace {

int ThreadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// A joined thread leaves the process's count a moment after the join returns (the kernel ends
// the task after it has cleared the id the join waits on), so a count is read once it reaches
// what is expected, or after two seconds.
int ThreadsOnceAt(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int count = ThreadsOfThisProcess();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadsOfThisProcess();
    }
    return count;
}

}  // namespace

TEST(ServerContext, ANullManagerCreatesNothing) {
    k7NetworkServerContext context;
    uint32_t address = inet_addr("127.0.0.1");
    uint16_t port = 1;
    uint8_t poll = 0;
    EXPECT_EQ(context.OnCreate(1, &address, &port, &poll, 2, nullptr), 0);
    EXPECT_EQ(context.m_pAcceptor, nullptr);
    EXPECT_EQ(context.m_pCompletionHandler, nullptr);
    EXPECT_EQ(context.m_pSessionManager, nullptr);
}

TEST(ServerContext, RunsWorkersAndAcceptorUntilDestroyed) {
    k7NetworkRegisterMetas();
    k7NetworkSessionManager manager;
    k7NetworkServerContext context;
    uint32_t address = inet_addr("127.0.0.1");
    uint16_t port = static_cast<uint16_t>(k7test::FreeLoopbackPort());
    uint8_t poll = 100;
    ASSERT_EQ(context.OnCreate(1, &address, &port, &poll, 2, &manager), 1);
    EXPECT_EQ(context.m_pCompletionHandler->m_nWorkerCount, 2);
    EXPECT_TRUE(context.m_pAcceptor->IsRunning());
    EXPECT_EQ(context.GetSessionCount(), 0);
    EXPECT_EQ(context.OnDestroy(), 1);
    EXPECT_EQ(context.m_pAcceptor, nullptr);
    EXPECT_EQ(context.m_pCompletionHandler, nullptr);
    EXPECT_EQ(context.m_pSessionManager, nullptr);
    EXPECT_EQ(context.OnDestroy(), 1);
}

TEST(ServerContext, APortThatCannotBeBound) {
    k7NetworkRegisterMetas();
    k7test::PeerListener taken;
    k7NetworkSessionManager manager;
    k7NetworkServerContext context;
    uint32_t address = inet_addr("127.0.0.1");
    uint16_t port = taken.Port();
    uint8_t poll = 0;
    EXPECT_EQ(context.OnCreate(1, &address, &port, &poll, 2, &manager), 0);
    ASSERT_NE(context.m_pCompletionHandler, nullptr);  // the workers run until OnDestroy
    EXPECT_TRUE(context.m_pCompletionHandler->m_ppIocpWorker[0]->IsRunning());
    EXPECT_FALSE(context.m_pAcceptor->IsRunning());
    EXPECT_EQ(context.OnDestroy(), 1);
}

TEST(ServerContext, NeverStartedAndCopies) {
    k7NetworkServerContext context;
    EXPECT_EQ(context.OnDestroy(), 1);
    EXPECT_EQ(context.OnDestroy(), 1);
    k7NetworkServerContext copy(context);
    EXPECT_EQ(copy.m_pAcceptor, nullptr);
}

TEST(ServerContext, SessionsStayConnectedAfterTheServerStops) {
    k7servertest::Server<> server(3);
    k7servertest::Client a(server.Port()), b(server.Port());
    ASSERT_TRUE(server.WaitForCount(2));
    server.Stop();
    EXPECT_EQ(server.SessionCount(), 2);
    EXPECT_FALSE(a.ClientClosed());
    server.Manager()->DisConnectAllSession();
    EXPECT_EQ(server.SessionCount(), 0);
    EXPECT_TRUE(a.WaitClosedByServer());
    EXPECT_TRUE(b.WaitClosedByServer());
}

// A host that retries OnCreate (a port was taken) or starts again without OnDestroy: each
// OnCreate first stops what the one before started, so no thread or listening socket is left.
TEST(ServerContext, ASecondOnCreateFirstStopsTheFirstServer) {
    k7NetworkRegisterMetas();
    k7NetworkSessionManager manager;
    k7NetworkServerContext context;
    uint32_t address = inet_addr("127.0.0.1");
    uint8_t poll = 100;
    // Ports the system picks (0), read back from the listening socket.
    const auto listeningPort = [&] { return context.m_pAcceptor->m_ppServerSocket[0]->getLocalPort(); };
    uint16_t first = 0;
    ASSERT_EQ(context.OnCreate(1, &address, &first, &poll, 2, &manager), 1);
    first = listeningPort();
    const int running = ThreadsOfThisProcess();

    k7test::PeerListener taken;
    uint16_t busy = taken.Port();
    for (int retry = 0; retry < 5; ++retry)
        EXPECT_EQ(context.OnCreate(1, &address, &busy, &poll, 2, &manager), 0);
    EXPECT_LE(ThreadsOnceAt(running), running);
    EXPECT_FALSE(k7test::ListensHere(first));

    uint16_t second = 0;
    ASSERT_EQ(context.OnCreate(1, &address, &second, &poll, 2, &manager), 1);
    second = listeningPort();
    EXPECT_EQ(ThreadsOnceAt(running), running);
    EXPECT_TRUE(k7test::ListensHere(second));
    EXPECT_EQ(context.OnDestroy(), 1);
    // The server's threads: two workers, the acceptor and the port's rescuer.
    EXPECT_EQ(ThreadsOnceAt(running - 4), running - 4);
}
