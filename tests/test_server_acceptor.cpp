// k7NetworkServerSocket and k7NetworkAcceptor: listening, bounded waits, failed opens.
#include <gtest/gtest.h>

#include <chrono>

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
    uint16_t port = static_cast<uint16_t>(k7test::FreeLoopbackPort());
    ASSERT_EQ(server.OnCreate(LoopbackAddress(), port, 0x7FFFFFFF), 1);
    EXPECT_NE(server.getListenSocket(), K7_INVALID_SOCKET);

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
    EXPECT_FALSE(k7test::PortAccepts(port));
}

TEST(ServerSocket, APortInUseCannotBeBound) {
    TakenPort taken;
    k7NetworkServerSocket server;
    EXPECT_EQ(server.OnCreate(LoopbackAddress(), taken.Port(), 5), 0);
    EXPECT_NE(server.getListenSocket(), K7_INVALID_SOCKET);  // kept for the owner to close
}

TEST(ServerAcceptor, TheSecondOfThreeSocketsFails) {
    k7NetworkRegisterMetas();
    TakenPort taken;
    uint32_t addresses[3] = {LoopbackAddress(), LoopbackAddress(), LoopbackAddress()};
    uint16_t ports[3] = {static_cast<uint16_t>(k7test::FreeLoopbackPort()), taken.Port(),
                         static_cast<uint16_t>(k7test::FreeLoopbackPort())};
    uint8_t polls[3] = {100, 0, 50};
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    k7NetworkAcceptor* acceptor = k7NetworkAcceptor::_NewObject();
    EXPECT_EQ(acceptor->OnCreate(3, addresses, ports, polls, &manager, &handler), 0);
    EXPECT_FALSE(acceptor->IsRunning());
    EXPECT_NE(acceptor->m_ppServerSocket[0], nullptr);
    EXPECT_NE(acceptor->m_ppServerSocket[1], nullptr);
    EXPECT_EQ(acceptor->m_ppServerSocket[2], nullptr);
    acceptor->Release();  // releases the two sockets made
    EXPECT_FALSE(k7test::PortAccepts(ports[0]));
}

TEST(ServerAcceptor, StartsAndStops) {
    k7NetworkRegisterMetas();
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    ASSERT_EQ(handler.OnCreate(1, &manager), 1);
    struct Case { const char* name; uint8_t count; };
    for (Case c : {Case{"no socket at all", 0}, Case{"destroyed at once", 1}}) {
        uint32_t address = LoopbackAddress();
        uint16_t port = static_cast<uint16_t>(k7test::FreeLoopbackPort());
        uint8_t poll = 0;
        k7NetworkAcceptor* acceptor = k7NetworkAcceptor::_NewObject();
        EXPECT_EQ(acceptor->OnCreate(c.count, &address, &port, &poll, &manager, &handler), 1) << c.name;
        EXPECT_TRUE(acceptor->IsRunning() || acceptor->GetExitCode() == 0) << c.name;
        EXPECT_STREQ(acceptor->GetName(), "k7Acceptor");
        acceptor->Release();  // joins the thread
    }
}
