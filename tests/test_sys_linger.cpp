// The lingering close of a stream socket, seen from its peer over loopback.
#include "k7SysSockets.h"  // before the system headers, whose macros share its names

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "k7TestSupport.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysLinger.h"
#include "sys/net/k7sysWriteQueue.h"

namespace {

// A connected loopback pair of plain descriptors: {the closing side, the peer}.
std::pair<int, int> TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int closing = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {closing, peer};
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 31 + i / 4093);
    return data;
}

}  // namespace

// A peer that never stops taking bytes, only slowly: the close takes longer than the time a
// silent peer is given, with the closing side's send buffer full all along (so the system's
// count of unacknowledged bytes stays the same from one look to the next). The peer must get
// every byte and then the end, not a reset.
TEST(Linger, APeerThatReadsSlowlyButSteadilyGetsEveryByteAndTheEnd) {
    auto [closing, peer] = TcpPair();
    const int small = 32 * 1024;
    ASSERT_EQ(::setsockopt(closing, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    const std::string data = Pattern(2500 * 1024);
    k7sys::WriteQueue queue;
    queue.Append(data.data(), data.size());
    k7sys::CloseGracefully(closing, std::move(queue));

    // About 640 KiB a second: some four seconds for the whole.
    std::string got;
    int error = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        char buffer[32 * 1024];
        ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the slow reader's pace
    }
    ::close(peer);
    EXPECT_EQ(error, 0) << std::strerror(error);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// The closing side has sent its last bytes (written before the close, or queued to it) while
// the peer is still talking and has not read them yet: the kind of peer a server kicks. The
// close must wait for the peer instead of answering its next bytes with a reset, which would
// take the last bytes from a peer that reads late. The peer gets them and the end; once it
// closes too the descriptor is released at once, and a peer that falls silent without closing
// gets its descriptor released after the silent-peer time.
TEST(Linger, APeerStillTalkingGetsTheLastBytesAndTheEndNotAReset) {
    struct Case {
        const char* name;
        size_t written;  // sent before the close (taken by the system at once)
        size_t queued;   // handed to the close
        bool peerCloses;
    };
    const Case cases[] = {
        {"nothing queued", 64, 0, true},
        {"bytes queued", 0, 200 * 1024, true},
        {"silent peer that never closes", 64, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [closing, peer] = TcpPair();
        const std::string data = Pattern(c.written + c.queued);
        ASSERT_EQ(::send(closing, data.data(), c.written, 0), static_cast<ssize_t>(c.written));
        const char talk[16] = "more request";
        ASSERT_EQ(::send(peer, talk, sizeof(talk), 0), static_cast<ssize_t>(sizeof(talk)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // unread on the closing side
        k7sys::WriteQueue queue;
        queue.Append(data.data() + c.written, c.queued);
        k7sys::CloseGracefully(closing, std::move(queue));

        // The peer goes on talking for a while before it reads anything.
        for (int i = 0; i < 30 && c.peerCloses; ++i) {
            ASSERT_EQ(::send(peer, talk, sizeof(talk), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(talk))) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string got;
        int error = 0;
        for (;;) {
            char buffer[16 * 1024];
            ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(error, 0) << std::strerror(error);
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

        const auto closedAt = std::chrono::steady_clock::now();
        if (c.peerCloses)
            ::close(peer);
        while (k7sys::LingeringSockets() != 0 && std::chrono::steady_clock::now() - closedAt < std::chrono::seconds(8))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto held = std::chrono::steady_clock::now() - closedAt;
        EXPECT_EQ(k7sys::LingeringSockets(), 0u);
        if (c.peerCloses)
            EXPECT_LT(held, std::chrono::milliseconds(1000));  // not the silent-peer time
        else
            ::close(peer);
    }
}

namespace {

int OpenDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        count += ::fcntl(fd, F_GETFD) != -1;
    return count;
}

// Lowers the process's descriptor limit for the length of a test.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_Saved);
        rlimit lowered = m_Saved;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_Saved); }

private:
    rlimit m_Saved{};
};

bool WaitForNoneLingering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (k7sys::LingeringSockets() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return k7sys::LingeringSockets() == 0;
}

}  // namespace

// A connection that never carried a byte to its peer has nothing a reset could take from it: it
// is closed at once with the FIN, whatever its silent peer does. One that did carry bytes waits
// for its peer as before.
TEST(Linger, AConnectionThatNeverCarriedAByteIsClosedAtOnce) {
    struct Case {
        const char* name;
        size_t sent;
        bool lingers;
    };
    const Case cases[] = {{"nothing sent", 0, false}, {"bytes sent", 64, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [closing, peer] = TcpPair();
        const char request[4] = {1, 2, 3, 4};
        ASSERT_EQ(::send(peer, request, sizeof(request), 0), 4);  // a request the closing side never reads
        const std::string data = Pattern(c.sent);
        ASSERT_EQ(::send(closing, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(k7test::WaitUntil([&, closing = closing] {
            int waiting = 0;
            return ::ioctl(closing, FIONREAD, &waiting) == 0 && waiting == 4;
        }));
        k7sys::CloseGracefully(closing, k7sys::WriteQueue());
        EXPECT_EQ(k7sys::LingeringSockets(), c.lingers ? 1u : 0u);
        EXPECT_EQ(::fcntl(closing, F_GETFD) != -1, c.lingers);
        std::string got;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof(buffer), 0)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << std::strerror(errno);  // the FIN, not a reset
        EXPECT_TRUE(got == data);
        ::close(peer);
        EXPECT_TRUE(WaitForNoneLingering());
    }
}

// Peers that fall silent after the close cannot take the host's descriptors: lingering holds at
// most a quarter of the limit, a close beyond it goes at once (with the FIN when nothing is
// queued, with a reset when queued bytes would be dropped).
TEST(Linger, LingeringHoldsAtMostAQuarterOfTheDescriptorLimit) {
    constexpr int kLimit = 128;
    constexpr int kSilentPeers = 40;
    std::vector<int> peers;
    {
        DescriptorLimit limit(kLimit);
        const int before = OpenDescriptors();
        ASSERT_LT(before + 2 * kSilentPeers + 2, kLimit);
        for (int i = 0; i < kSilentPeers; ++i) {
            auto [closing, peer] = TcpPair();
            ASSERT_EQ(::send(closing, "greeting", 8, 0), 8);
            k7sys::CloseGracefully(closing, k7sys::WriteQueue());
            peers.push_back(peer);
        }
        EXPECT_EQ(k7sys::LingeringSockets(), size_t(kLimit / 4));
        EXPECT_EQ(OpenDescriptors(), before + kSilentPeers + kLimit / 4);

        auto [closing, peer] = TcpPair();
        const std::string queued = Pattern(1024);
        k7sys::WriteQueue queue;
        queue.Append(queued.data(), queued.size());
        k7sys::CloseGracefully(closing, std::move(queue));
        char byte;
        EXPECT_EQ(::recv(peer, &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(peer);
        EXPECT_EQ(k7sys::LingeringSockets(), size_t(kLimit / 4));
    }
    for (int peer : peers)
        ::close(peer);
    EXPECT_TRUE(WaitForNoneLingering());
}

// A descriptor the graceful close still holds is the library's, not the host's: it cannot be
// adopted as a new socket (whose close would then end whatever the number names later).
TEST(Linger, ADescriptorStillLingeringCannotBeAdopted) {
    k7systest::Pair pair;
    const int fd = k7sys::DescriptorOf(pair.server);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(k7sys::send(pair.server, "last words", 10, 0), 10);
    pair.CloseServer();  // the client neither reads nor closes: the close lingers
    ASSERT_EQ(k7sys::LingeringSockets(), 1u);
    EXPECT_EQ(k7sys::AdoptDescriptor(fd), k7sys::INVALID_SOCKET);
    EXPECT_EQ(k7sys::WSAGetLastError(), k7sys::WSAENOTSOCK);
    pair.CloseClient();
    EXPECT_TRUE(WaitForNoneLingering());
}
