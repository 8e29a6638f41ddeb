// What a host meets first on the client sockets: a system descriptor is not a socket handle, the
// local port of a connection, a frame loop that goes on polling after its connection is gone,
// and log lines that name the failing operation and the caller's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "k7Base/k7Net.h"
#include "k7Network/k7Network.h"
#include "k7ServerKit.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;

namespace {

char kLoopback[] = "127.0.0.1";
constexpr int kNotSocket = 10038;  // WSAENOTSOCK

// A plain system socket connected to port on 127.0.0.1.
int ConnectedDescriptor(uint16_t port) { return k7servertest::Client::Connect(port); }

class Packets : public k7NetworkClientSocket {
public:
    int count = 0;
    void PacketParsing(k7NetworkPacket*) override { ++count; }
};

class Stream : public k7NetworkClientSocket2 {
public:
    int PacketParsing(char*, int length) override { return length; }
};

template <class Client>
void ExpectDescriptorRefused(const char* tag) {
    PeerListener listener;
    int fd = ConnectedDescriptor(listener.Port());
    Client client;
    LogCapture log;
    EXPECT_EQ(client.SetSocket(static_cast<k7SocketHandle>(fd)), 0) << tag;
    EXPECT_EQ(client.IsConnected(), 0) << tag;
    EXPECT_EQ(k7Net::GetLastError(), kNotSocket) << tag;
    ASSERT_EQ(log.Lines().size(), 1u) << tag;
    EXPECT_NE(log.Lines()[0].find(std::string(tag) + " lastError = 10038"), std::string::npos) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find("k7NetworkSocketFromDescriptor"), std::string::npos) << log.Lines()[0];
    client.SelectEvent();  // still closed, and quiet
    EXPECT_EQ(log.Lines().size(), 1u) << tag;
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "a refused descriptor stays the host's";
    ::close(fd);
}

TEST(ClientHostApi, SetSocketRefusesASystemDescriptor) {
    ExpectDescriptorRefused<Packets>("[k7NetworkClientSocket::SetSocket]");
    ExpectDescriptorRefused<Stream>("[k7NetworkClientSocket2::SetSocket]");
    Packets client;
    LogCapture log;
    EXPECT_EQ(client.SetSocket(K7_INVALID_SOCKET), 0);
    EXPECT_TRUE(log.Contains("[k7NetworkClientSocket::SetSocket] lastError = 10038"));
}

// The descriptor becomes a handle that SetSocket takes; the handle gives the descriptor back for
// socket options; closing the object closes the descriptor.
TEST(ClientHostApi, DescriptorBecomesAHandleAndBack) {
    PeerListener listener;
    int fd = ConnectedDescriptor(listener.Port());
    PeerConnection peer = listener.Accept();
    k7SocketHandle handle = k7NetworkSocketFromDescriptor(fd);
    ASSERT_NE(handle, K7_INVALID_SOCKET);
    EXPECT_NE(handle, static_cast<k7SocketHandle>(fd));
    EXPECT_EQ(k7NetworkSocketFromDescriptor(fd), handle);  // already the library's
    EXPECT_EQ(k7NetworkDescriptorOfSocket(handle), fd);
    int on = 1, got = 0;
    socklen_t length = sizeof(got);
    ASSERT_EQ(::setsockopt(k7NetworkDescriptorOfSocket(handle), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &got, &length), 0);
    EXPECT_NE(got, 0);

    Packets client;
    ASSERT_EQ(client.SetSocket(handle), 1);
    peer.Send(Frame(5, "hello"));
    EXPECT_TRUE(WaitUntil([&] {
        client.SelectEvent();
        return client.count == 1;
    }));
    EXPECT_EQ(client.SendPacketMessage("back", 4), 4);
    EXPECT_EQ(peer.ReadExactly(4), "back");

    client.DisConnect();
    EXPECT_EQ(k7NetworkDescriptorOfSocket(handle), -1);
    EXPECT_EQ(k7Net::GetLastError(), kNotSocket);
    EXPECT_TRUE(WaitUntil([&] { return peer.ClientClosed(); }));
}

TEST(ClientHostApi, WhatIsNoSocketIsRefused) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int notSockets[] = {pipeEnds[0], -1, 1 << 24};
    for (int fd : notSockets) {
        EXPECT_EQ(k7NetworkSocketFromDescriptor(fd), K7_INVALID_SOCKET) << fd;
        EXPECT_EQ(k7Net::GetLastError(), kNotSocket) << fd;
    }
    EXPECT_EQ(::write(pipeEnds[1], "x", 1), 1);  // the pipe is untouched
    char byte = 0;
    EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 1);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(k7NetworkDescriptorOfSocket(K7_INVALID_SOCKET), -1);
    EXPECT_EQ(k7NetworkDescriptorOfSocket(0x12345), -1);
}

// The local port of each client kind is the port the peer sees the connection come from.
TEST(ClientHostApi, ClientsReportTheirLocalPort) {
    auto peerPortOf = [](PeerConnection& peer) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getpeername(peer.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    };
    PeerListener listener;
    Packets packets;
    Stream stream;
    k7NetworkTCPSocket callback;
    EXPECT_EQ(packets.getLocalPort(), 0);
    ASSERT_EQ(packets.OnCreate(kLoopback, listener.Port()), 1);
    PeerConnection first = listener.Accept();
    ASSERT_EQ(stream.OnCreate(kLoopback, listener.Port()), 1);
    PeerConnection second = listener.Accept();
    ASSERT_EQ(callback.OnCreate(kLoopback, listener.Port(), nullptr, nullptr), 1);
    PeerConnection third = listener.Accept();
    EXPECT_EQ(packets.getLocalPort(), peerPortOf(first));
    EXPECT_EQ(stream.getLocalPort(), peerPortOf(second));
    EXPECT_EQ(callback.getLocalPort(), peerPortOf(third));
    EXPECT_NE(packets.getLocalPort(), 0);
    packets.DisConnect();
    EXPECT_EQ(packets.getLocalPort(), 0);
}

TEST(ClientHostApi, UdpSocketOnPortZeroReportsThePortItGot) {
    k7NetworkRegisterMetas();
    k7NetworkUDPSocket receiver, sender;
    EXPECT_EQ(receiver.getLocalPort(), 0);
    ASSERT_EQ(receiver.Create(64, 0), 1);
    ASSERT_EQ(sender.Create(64, 0), 1);
    const uint16_t port = receiver.getLocalPort();
    ASSERT_NE(port, 0);
    EXPECT_NE(sender.getLocalPort(), port);
    char data[] = "ping";
    ASSERT_EQ(sender.Send(data, 4, htonl(INADDR_LOOPBACK), port), 4);
    ASSERT_EQ(receiver.Recv(), 4);
    EXPECT_EQ(std::string(receiver.getPacket(), 4), "ping");
    auto* from = reinterpret_cast<sockaddr_in*>(receiver.getRecvAddr());
    EXPECT_EQ(ntohs(from->sin_port), sender.getLocalPort());
}

// A frame loop polls on after the peer went away: the loss may be logged once, the polls after
// it log nothing.
TEST(ClientHostApi, AFrameLoopAfterTheConnectionIsLostStaysQuiet) {
    for (bool reset : {false, true}) {
        PeerListener listener;
        Packets client;
        ASSERT_EQ(client.OnCreate(kLoopback, listener.Port()), 1);
        PeerConnection peer = listener.Accept();
        LogCapture log;
        if (reset)
            peer.Reset();
        else
            peer.Close();
        ASSERT_TRUE(WaitUntil([&] {
            client.SelectEvent();
            return client.IsConnected() == 0;
        })) << reset;
        EXPECT_LE(log.Lines().size(), 1u) << reset;
        log.Clear();
        for (int frame = 0; frame < 100; ++frame)
            client.SelectEvent();
        EXPECT_TRUE(log.Lines().empty()) << reset << ": " << log.Lines().size() << " lines";
    }
}

// A socket error line names its operation and the place in the library that called, with a
// path relative to the source tree (no build machine's absolute path). After a failed connect the
// thread's last error is still the connect's own reason, not that of the cleanup after it.
TEST(ClientHostApi, ErrorLinesNameTheCallersPlace) {
    constexpr int kRefused = 10061;  // WSAECONNREFUSED
    RefusingPort refusing;
    Packets packets;
    Stream stream;
    k7NetworkTCPSocket callback;
    LogCapture log;
    EXPECT_EQ(packets.OnCreate(kLoopback, refusing.Port()), 0);
    EXPECT_EQ(k7Net::GetLastError(), kRefused);
    EXPECT_EQ(callback.OnCreate(kLoopback, refusing.Port(), nullptr, nullptr), 0);
    EXPECT_EQ(k7Net::GetLastError(), kRefused);
    uint16_t taken = 0;
    int holder = BoundLoopbackSocket(SOCK_DGRAM, &taken);
    k7NetworkUDPSocket udp;
    EXPECT_EQ(udp.Create(64, taken), 0);  // the port is taken: bind fails
    ::close(holder);
    const std::vector<std::string> lines = log.Lines(), places = log.Places();
    EXPECT_EQ(stream.OnCreate(kLoopback, refusing.Port()), 0);  // logged after the three above
    EXPECT_EQ(k7Net::GetLastError(), kRefused);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[k7NetworkClientSocket::OnConnectTo]"), std::string::npos) << lines[0];
    const char* expected[] = {"src/k7Network/k7NetworkClientSocketCommon.h:", "src/k7Network/k7NetworkTCPSocket.cpp:",
                              "src/k7Network/k7NetworkUDPSocket.cpp:"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(places[i].rfind(expected[i], 0), 0u) << places[i] << " for " << lines[i];
}

}  // namespace
