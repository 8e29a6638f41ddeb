// The TLS of a polled client socket against hostile servers whose records carry work and no
// data: key updates that each ask for one back, back to back, never reading the answers. A poll
// returns in time whatever comes, the queue of unsent bytes stays within its bound whoever made
// the bytes, a run of records without data ends the connection, and a peer that takes nothing
// while bytes wait for it is cut off: each with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "k7TestSupport.h"
#include "k7TlsEchoPeer.h"
#include "k7TlsTestPki.h"
#include "sys/net/k7sysPolledTls.h"
#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysWriteQueue.h"

using k7sys::PolledTls;
using k7sys::TlsContext;
using k7sys::WriteQueue;
using k7test::TlsEchoPeer;
using Behaviour = TlsEchoPeer::Behaviour;
using Clock = std::chrono::steady_clock;

namespace {

int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

}  // namespace

TEST(PolledTls, AHostileServersRecordsNeitherHoldAPollNorGrowTheQueue) {
    constexpr k7sys::DWORD kStallMs = 1000;
    const struct {
        const char* name;
        Behaviour behaviour;
        const char* reason;  // part of the end's reason
    } cases[] = {
        {"key updates back to back", Behaviour::KeyUpdateFlood, "records in a row that carry no data"},
        {"key updates with a byte of data after every 64, never reading", Behaviour::KeyUpdateFloodWithData,
         "took no byte for 1000 ms"},
    };
    k7test::TempDir dir;
    k7test::TestPki pki(dir.Path());
    const auto server = pki.Issue("server", {"localhost"}, {});
    std::string error;
    const auto context = TlsContext::ForClient(pki.CaFile(), true, &error);
    ASSERT_TRUE(context) << error;
    k7sys::SetPolledTlsStallMs(kStallMs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsEchoPeer peer(server.cert, server.key, c.behaviour);
        const int fd = ConnectTo(peer.Port());
        const int small = 4096;  // as little of the answers as the system lets the queue hand over
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        PolledTls tls(context, "localhost");
        WriteQueue queue;
        Clock::duration longest{};
        size_t peak = 0;
        int ended = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(TlsEchoPeer::kFloodMs / 1000 + 5);
        while (Clock::now() < deadline && !tls.Closed(&ended)) {
            char plain[4096];
            const auto start = Clock::now();
            tls.Read(fd, queue, plain, sizeof(plain), &ended);
            longest = std::max(longest, Clock::now() - start);
            peak = std::max(peak, queue.Size());
        }
        const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
        std::printf("%s: longest poll %lld ms, queue peak %zu bytes\n", c.name, static_cast<long long>(longestMs), peak);
        EXPECT_TRUE(tls.Closed(&ended)) << "still open after the flood";
        EXPECT_NE(ended, 0);
        EXPECT_LT(longestMs, 500);
        EXPECT_LE(peak, PolledTls::kQueueLimit + 64 * 1024);
        const std::string reason = tls.TakeEndReason();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        ::close(fd);
    }
    k7sys::SetPolledTlsStallMs(0);
}
