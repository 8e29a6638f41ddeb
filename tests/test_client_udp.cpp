// k7NetworkUDPSocket against plain datagram sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;

namespace {

// Exercises the socket class with real loopback traffic. Tests that exchange data create the
// socket on port 0 so the system picks a free port, learn that port through PortOf, then send from
// a PlainUdp peer and check what Recv leaves behind getPacket and getRecvAddr. Addresses are
// passed in network byte order, as here, while ports are passed in host order.
const uint32_t kLoopback = inet_addr("127.0.0.1");

// A plain datagram socket bound to 127.0.0.1 with a port from the system.
class PlainUdp {
public:
    PlainUdp() {
        m_Fd = BoundLoopbackSocket(SOCK_DGRAM, &m_nPort);
        // Without this limit a lost datagram would block Receive forever; after 10 seconds
        // recvfrom returns -1 instead.
        timeval wait{10, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~PlainUdp() { ::close(m_Fd); }
    uint16_t Port() const { return m_nPort; }
    void SendTo(uint16_t port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(::sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One datagram and the port it came from.
    std::string Receive(uint16_t* fromPort) {
        // Larger than the biggest UDP payload, so a datagram is never cut here.
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(m_Fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        EXPECT_GE(n, 0);
        *fromPort = ntohs(from.sin_port);
        // A failed receive must not reach the cast, where -1 would become a huge length. The port
        // is then 0, because the address was zeroed.
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int m_Fd = -1;
    uint16_t m_nPort = 0;
};

// The port the system chose for udp, learnt from a datagram it sends to a plain peer.
uint16_t PortOf(k7NetworkUDPSocket& udp, PlainUdp& peer) {
    char probe[] = "probe";
    // Five bytes leave out the array's terminating zero, so the peer sees exactly "probe".
    EXPECT_EQ(udp.Send(probe, 5, kLoopback, peer.Port()), 5);
    uint16_t port = 0;
    EXPECT_EQ(peer.Receive(&port), "probe");
    return port;
}

TEST(UDPSocket, SendAndReceiveWithTheSendersAddress) {
    k7NetworkUDPSocket udp;
    ASSERT_EQ(udp.Create(1500, 0), 1);
    PlainUdp peer;
    uint16_t port = PortOf(udp, peer);
    ASSERT_NE(port, 0);

    char* buffer = udp.getPacket();
    peer.SendTo(port, "first datagram");
    ASSERT_EQ(udp.Recv(), 14);
    EXPECT_EQ(std::string(udp.getPacket(), 14), "first datagram");
    EXPECT_EQ(std::string(udp.getPacket(6), 8), "datagram");
    // This pointer is kept and read again after the second Recv, so the sender's address must stay
    // at the same place in the socket object.
    auto* from = reinterpret_cast<k7SockAddrIn*>(udp.getRecvAddr());
    EXPECT_EQ(from->sin_family, 2);
    EXPECT_EQ(from->sin_addr.s_addr, kLoopback);
    EXPECT_EQ(ntohs(from->sin_port), peer.Port());

    PlainUdp other;  // the second datagram overwrites the buffer and the sender
    other.SendTo(port, "2nd");
    ASSERT_EQ(udp.Recv(), 3);
    EXPECT_EQ(udp.getPacket(), buffer);
    EXPECT_EQ(std::string(buffer, 3), "2nd");
    EXPECT_EQ(ntohs(from->sin_port), other.Port());
    EXPECT_EQ(udp.Destroy(), 1);
}

TEST(UDPSocket, ZeroByteDatagramStoresTheSender) {
    k7NetworkUDPSocket udp;
    ASSERT_EQ(udp.Create(64, 0), 1);
    PlainUdp peer;
    uint16_t port = PortOf(udp, peer);
    peer.SendTo(port, "");
    // Zero is a successful receive, distinct from the -1 of a failure. The socket has only sent so
    // far, so the port checked next must come from this empty datagram.
    EXPECT_EQ(udp.Recv(), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<k7SockAddrIn*>(udp.getRecvAddr())->sin_port), peer.Port());
}

TEST(UDPSocket, OversizedDatagramFailsQuietlyKeepingItsStart) {
    k7NetworkUDPSocket udp;
    ASSERT_EQ(udp.Create(8, 0), 1);
    PlainUdp peer;
    uint16_t port = PortOf(udp, peer);
    LogCapture log;
    peer.SendTo(port, "0123456789ABCDEF");
    // Sixteen bytes meet an 8-byte buffer: the result is -1, yet the first eight bytes are stored.
    EXPECT_EQ(udp.Recv(), -1);
    EXPECT_EQ(std::string(udp.getPacket(), 8), "01234567");
    EXPECT_TRUE(log.Lines().empty());
    peer.SendTo(port, "fits");  // the rest was dropped: the next datagram is whole
    EXPECT_EQ(udp.Recv(), 4);
}

TEST(UDPSocket, BindConflictIsReportedAndDestroyCloses) {
    PlainUdp holder;
    k7NetworkUDPSocket udp;
    LogCapture log;
    EXPECT_EQ(udp.Create(64, holder.Port()), 0);
    EXPECT_TRUE(log.Contains("UDP bind failed.\n"));
    EXPECT_EQ(udp.getPacket(), nullptr);
    EXPECT_EQ(udp.Destroy(), 1);
    EXPECT_EQ(udp.Recv(), -1);  // no buffer: nothing to receive into
}

TEST(UDPSocket, BroadcastIsRefused) {
    k7NetworkUDPSocket udp;
    ASSERT_EQ(udp.Create(64, 0), 1);
    LogCapture log;
    char data[] = "all";
    // The system refuses the broadcast address on a socket without SO_BROADCAST. Unlike a send on
    // a closed socket, this failure is logged.
    EXPECT_EQ(udp.Send(data, 3, 0xFFFFFFFFu, 9), -1);
    EXPECT_TRUE(log.Contains("UDPSend failed\n"));
}

TEST(UDPSocket, DestroyTwiceAndSendWhenClosed) {
    k7NetworkUDPSocket udp;
    EXPECT_EQ(udp.Destroy(), 1);  // never created
    ASSERT_EQ(udp.Create(64, 0), 1);
    EXPECT_EQ(udp.Destroy(), 1);
    EXPECT_EQ(udp.getPacket(), nullptr);
    EXPECT_EQ(udp.Destroy(), 1);
    LogCapture log;
    char data[] = "x";
    EXPECT_EQ(udp.Send(data, 1, kLoopback, 9), -1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(UDPSocket, TooSmallBufferIsRefusedAndCreateAgainReplacesTheSocket) {
    k7NetworkUDPSocket udp;
    EXPECT_EQ(udp.Create(3, 0), 0);
    EXPECT_EQ(udp.getPacket(), nullptr);
    ASSERT_EQ(udp.Create(16, 0), 1);
    ASSERT_EQ(udp.Create(32, 0), 1);  // the first socket and buffer are released, not leaked
    PlainUdp peer;
    uint16_t port = PortOf(udp, peer);
    // Thirty-two bytes would overflow the first 16-byte buffer and give -1, so a full receive
    // proves the second Create's size is in force.
    peer.SendTo(port, Pattern(32, 1));
    EXPECT_EQ(udp.Recv(), 32);
}

TEST(UDPSocket, CopyStartsClosedWithoutABuffer) {
    k7NetworkUDPSocket udp;
    ASSERT_EQ(udp.Create(64, 0), 1);
    PlainUdp peer;
    uint16_t port = PortOf(udp, peer);
    {
        // The inner scope destroys both copies before the source is used again; a shared
        // descriptor would be closed by then and the last Recv would fail.
        k7NetworkUDPSocket copy(udp);
        EXPECT_EQ(copy.getPacket(), nullptr);
        EXPECT_EQ(copy.Recv(), -1);
        k7NetworkUDPSocket assigned;
        ASSERT_EQ(assigned.Create(64, 0), 1);
        // The target had a buffer of its own, so a null one afterwards shows that assignment drops
        // it and takes none from the source.
        assigned = udp;
        EXPECT_EQ(assigned.getPacket(), nullptr);
    }
    peer.SendTo(port, "source still works");
    EXPECT_EQ(udp.Recv(), 18);
}

}  // namespace
