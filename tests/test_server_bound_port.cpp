// A server started on port 0 tells the host the ports the system chose.
#include <gtest/gtest.h>

#include "k7ServerKit.h"

TEST(ServerBoundPort, ServerSocketReportsThePortItListensOn) {
    k7NetworkRegisterMetas();
    k7NetworkServerSocket* server = k7NetworkServerSocket::_NewObject();
    EXPECT_EQ(server->getLocalPort(), 0);
    ASSERT_EQ(server->OnCreate(inet_addr("127.0.0.1"), 0, 16), 1);
    const uint16_t port = server->getLocalPort();
    ASSERT_NE(port, 0);
    k7test::PeerConnection client(k7servertest::Client::Connect(port));
    k7os::timeval wait{5, 0};
    k7SockAddrIn peer{};
    int length = sizeof(peer);
    k7SocketHandle accepted = server->AcceptConnection(&wait, &peer, &length);
    EXPECT_NE(accepted, K7_INVALID_SOCKET);
    k7NetworkClientSocket adopted;  // closes the accepted socket with it
    EXPECT_EQ(adopted.SetSocket(accepted), 1);
    server->Release();
}

// Every listening entry given as 0 gets its own port back in the host's array, and each
// answers; an entry with a port of its own keeps it.
TEST(ServerBoundPort, ContextWritesTheChosenPortsBack) {
    k7NetworkRegisterMetas();
    std::vector<k7servertest::EchoSession*> sessions;
    k7List list;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(new k7servertest::EchoSession);
        sessions.back()->AddRef();
        list.Add(sessions.back());
    }
    k7NetworkSessionManager* manager = k7NetworkSessionManager::_NewObject();
    manager->OnCreate(&list);
    k7servertest::EchoSession::s_pManager = manager;
    k7NetworkServerContext* context = k7NetworkServerContext::_NewObject();
    uint32_t addresses[2] = {inet_addr("127.0.0.1"), inet_addr("127.0.0.1")};
    uint16_t ports[2] = {0, 0};
    uint8_t polls[2] = {100, 100};
    ASSERT_EQ(context->OnCreate(2, addresses, ports, polls, 2, manager), 1);
    EXPECT_NE(ports[0], 0);
    EXPECT_NE(ports[1], 0);
    EXPECT_NE(ports[0], ports[1]);
    for (uint16_t port : ports) {
        k7servertest::Client client(port);
        client.Send(k7test::Frame(9, "echo me"));
        EXPECT_EQ(client.ReadExactly(11), k7test::Frame(9, "echo me")) << port;
    }
    context->OnDestroy();
    context->Release();
    manager->DisConnectAllSession();
    manager->OnDestroy();
    manager->Release();
    for (auto* session : sessions)
        session->Release();
}
