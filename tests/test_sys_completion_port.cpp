// The completion port of the platform layer: overlapped socket reads and writes, waits, closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "k7SysSockets.h"
#include "k7TestSupport.h"
#include "sys/net/k7sysCompletionPort.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysSocket.h"
#include "sys/net/k7sysSocketTable.h"

using namespace k7sys;
using namespace k7systest;

namespace {

struct Dequeued {
    BOOL ok = 0;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* record = nullptr;
    DWORD error = 0;
};

Dequeued Next(HANDLE port, DWORD ms) {
    Dequeued d;
    d.ok = GetQueuedCompletionStatus(port, &d.bytes, &d.key, &d.record, ms);
    d.error = d.ok ? 0 : GetLastError();
    return d;
}

// Waits (with a deadline) for the next completion.
Dequeued NextWithin(HANDLE port, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Dequeued d;
    k7test::WaitUntil([&] {
        d = Next(port, 50);
        return d.record != nullptr || d.ok;
    }, deadline);
    return d;
}

HANDLE Associate(HANDLE port, SOCKET s, ULONG_PTR key) { return CreateIoCompletionPort(SocketAsHandle(s), port, key, 0); }

BOOL Read(SOCKET s, char* buffer, DWORD length, OVERLAPPED* record, DWORD* done = nullptr) {
    DWORD ignored = 0;
    return ReadFile(SocketAsHandle(s), buffer, length, done ? done : &ignored, record);
}

BOOL Write(SOCKET s, const std::string& bytes, OVERLAPPED* record) {
    DWORD done = 0;
    return WriteFile(SocketAsHandle(s), bytes.data(), static_cast<DWORD>(bytes.size()), &done, record);
}

class CompletionPort : public ::testing::Test {
protected:
    void SetUp() override {
        m_hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
        ASSERT_NE(m_hPort, nullptr);
    }
    void TearDown() override { CloseHandle(m_hPort); }
    HANDLE m_hPort = nullptr;
};

}  // namespace

TEST_F(CompletionPort, WaitRunsOutWithoutACompletion) {
    auto start = std::chrono::steady_clock::now();
    ULONG_PTR key = 0;
    DWORD bytes = 7;
    OVERLAPPED* record = reinterpret_cast<OVERLAPPED*>(1);
    EXPECT_EQ(GetQueuedCompletionStatus(m_hPort, &bytes, &key, &record, 20), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(Next(m_hPort, 0).error, WAIT_TIMEOUT);
}

TEST_F(CompletionPort, PostedCompletionsComeOneAtATimeInOrder) {
    OVERLAPPED records[3]{};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(PostQueuedCompletionStatus(m_hPort, 10 + i, 100 + i, &records[i]), 1);
    for (int i = 0; i < 3; ++i) {
        Dequeued d = Next(m_hPort, 0);
        EXPECT_EQ(d.ok, 1);
        EXPECT_EQ(d.bytes, DWORD(10 + i));
        EXPECT_EQ(d.key, ULONG_PTR(100 + i));
        EXPECT_EQ(d.record, &records[i]);
    }
    EXPECT_EQ(Next(m_hPort, 0).error, WAIT_TIMEOUT);
}

TEST_F(CompletionPort, APostWakesAThreadThatWaits) {
    std::atomic<ULONG_PTR> got{0};
    std::thread waiter([&] { got = Next(m_hPort, INFINITE).key; });
    OVERLAPPED record{};
    ASSERT_EQ(PostQueuedCompletionStatus(m_hPort, 1, 42, &record), 1);
    waiter.join();
    EXPECT_EQ(got.load(), 42u);
}

// A thread that once took completions from a port that is closed since, posting to a new port
// (which may sit at the old one's address), is not one of the new port's waiters: its post must
// wake one.
TEST_F(CompletionPort, APostFromAThreadThatWaitedOnAClosedPortWakesAWaiter) {
    for (int i = 0; i < 5; ++i) {
        HANDLE old = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(old, nullptr);
        Next(old, 0);
        CloseHandle(old);
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
        std::atomic<bool> waiting{false};
        std::atomic<ULONG_PTR> got{0};
        std::thread waiter([&] {
            waiting = true;
            got = Next(port, 15000).key;  // a limit only so that a failure ends
        });
        k7test::WaitUntil([&] { return waiting.load(); }, std::chrono::seconds(10));
        OVERLAPPED record{};
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(PostQueuedCompletionStatus(port, 1, 42, &record), 1);
        waiter.join();
        EXPECT_EQ(got.load(), 42u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "round " << i;
        CloseHandle(port);
    }
}

// Waiters sleep until woken: posts made together must wake one each, none lost between a waiter
// deciding to sleep and falling asleep, none spent twice on one sleeper. (Their long limit only
// lets a test that failed end.)
TEST_F(CompletionPort, PostsMadeTogetherWakeAsManyThreadsThatWait) {
    constexpr DWORD kLongMs = 20000;
    constexpr int kWaiters = 4;
    constexpr int kRounds = 100;
    OVERLAPPED record{};
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> taken{0};
        std::atomic<int> waiting{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                ++waiting;
                if (Next(m_hPort, kLongMs).key == 7)
                    ++taken;
            });
        k7test::WaitUntil([&] { return waiting.load() == kWaiters; }, std::chrono::seconds(10));
        for (int i = 0; i < kWaiters; ++i)
            ASSERT_EQ(PostQueuedCompletionStatus(m_hPort, 1, 7, &record), 1);
        k7test::WaitUntil([&] { return taken.load() == kWaiters; }, std::chrono::seconds(10));
        const int takenInTime = taken.load();
        for (std::thread& waiter : waiters)
            waiter.join();
        ASSERT_EQ(takenInTime, kWaiters) << "round " << round << ": waiters woken within 10 s";
    }
}

TEST_F(CompletionPort, ReadPostedBeforeAssociationIsDeliveredOnceAssociated) {
    for (bool dataFirst : {true, false}) {
        Pair pair;
        if (dataFirst) {
            SendAll(pair.client, "hello");
            uint32_t waiting = 0;
            ASSERT_TRUE(k7test::WaitUntil([&] { return ioctlsocket(pair.server, FIONREAD, &waiting) == 0 && waiting == 5; }));
        }
        char buffer[64] = {};
        OVERLAPPED record{};
        BOOL started = Read(pair.server, buffer, sizeof(buffer), &record);
        EXPECT_TRUE(started || GetLastError() == ERROR_IO_PENDING);
        ASSERT_EQ(Associate(m_hPort, pair.server, 77), m_hPort);
        if (!dataFirst)
            SendAll(pair.client, "hello");
        Dequeued d = NextWithin(m_hPort);
        EXPECT_EQ(d.ok, 1) << dataFirst;
        EXPECT_EQ(d.bytes, 5u);
        EXPECT_EQ(d.key, 77u);
        EXPECT_EQ(d.record, &record);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_EQ(Next(m_hPort, 0).error, WAIT_TIMEOUT);  // exactly one completion
    }
}

TEST_F(CompletionPort, EndsOfAConnection) {
    struct Case { const char* name; bool reset; };
    for (Case c : {Case{"orderly close", false}, Case{"reset", true}}) {
        Pair pair;
        ASSERT_EQ(Associate(m_hPort, pair.server, 5), m_hPort);
        char buffer[16];
        OVERLAPPED record{};
        Read(pair.server, buffer, sizeof(buffer), &record);
        if (c.reset)
            pair.ResetClient();
        else
            pair.CloseClient();
        Dequeued d = NextWithin(m_hPort);
        EXPECT_EQ(d.record, &record) << c.name;
        EXPECT_EQ(d.bytes, 0u) << c.name;
        if (c.reset) {
            EXPECT_EQ(d.ok, 0) << c.name;
            EXPECT_EQ(d.error, DWORD(WSAECONNRESET)) << c.name;
        } else {
            EXPECT_EQ(d.ok, 1) << c.name;
            EXPECT_EQ(GetLastError(), 0u) << c.name;
        }
    }
}

TEST_F(CompletionPort, ClosingASocketDropsItsPendingRead) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 9), m_hPort);
    char buffer[16];
    OVERLAPPED record{};
    Read(pair.server, buffer, sizeof(buffer), &record);
    pair.CloseServer();
    char byte = 'x';
    send(pair.client, &byte, 1, 0);
    EXPECT_EQ(Next(m_hPort, 50).error, WAIT_TIMEOUT);
}

TEST_F(CompletionPort, AQueuedCompletionOfAClosedSocketIsDropped) {
    Pair first, second;
    ASSERT_EQ(Associate(m_hPort, first.server, 1), m_hPort);
    ASSERT_EQ(Associate(m_hPort, second.server, 2), m_hPort);
    char a[16], b[16];
    OVERLAPPED ra{}, rb{};
    Read(first.server, a, sizeof(a), &ra);
    Read(second.server, b, sizeof(b), &rb);
    SendAll(first.client, "1");
    SendAll(second.client, "2");
    // Both are readable, so one wait harvests both; one is returned and the other queued.
    ASSERT_TRUE(k7test::WaitUntil([&] {
        uint32_t n1 = 0, n2 = 0;
        ioctlsocket(first.server, FIONREAD, &n1);
        ioctlsocket(second.server, FIONREAD, &n2);
        return n1 == 1 && n2 == 1;
    }));
    Dequeued d = NextWithin(m_hPort);
    ASSERT_EQ(d.ok, 1);
    if (d.key == 1)
        second.CloseServer();
    else
        first.CloseServer();
    EXPECT_EQ(Next(m_hPort, 50).error, WAIT_TIMEOUT);
}

TEST_F(CompletionPort, EventsOfAReusedDescriptorReachOnlyTheNewSocket) {
    Pair old;
    SOCKET stale = old.server;
    ASSERT_EQ(Associate(m_hPort, old.server, 1), m_hPort);
    char a[16];
    OVERLAPPED ra{};
    Read(old.server, a, sizeof(a), &ra);
    old.CloseServer();
    Pair fresh;
    ASSERT_EQ(Associate(m_hPort, fresh.server, 2), m_hPort);
    char b[16];
    OVERLAPPED rb{};
    Read(fresh.server, b, sizeof(b), &rb);
    SendAll(fresh.client, "new");
    Dequeued d = NextWithin(m_hPort);
    EXPECT_EQ(d.key, 2u);
    EXPECT_EQ(d.record, &rb);
    EXPECT_EQ(Read(stale, a, sizeof(a), &ra), 0);
    EXPECT_EQ(GetLastError(), DWORD(WSAENOTSOCK));
    EXPECT_EQ(Associate(m_hPort, stale, 3), nullptr);
}

TEST_F(CompletionPort, SuccessfulWritesNeedNoCompletion) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 4), m_hPort);
    OVERLAPPED record{};
    EXPECT_EQ(Write(pair.server, "ping", &record), 1);
    EXPECT_EQ(RecvExactly(pair.client, 4), "ping");
    EXPECT_EQ(Next(m_hPort, 20).error, WAIT_TIMEOUT);
}

namespace {

// Sets the layer's write-queue limits for one test and restores the defaults after it.
struct SendLimits {
    SendLimits(size_t bytes, DWORD stallMs) { SetSendQueueLimits(bytes, stallMs); }
    ~SendLimits() { SetSendQueueLimits(kDefaultSendQueueLimit, kDefaultSendStallMs); }
};

// Takes completions (and so flushes queues on writability) until the test ends.
class PortDriver {
public:
    explicit PortDriver(HANDLE port) : m_Thread([this, port] {
        while (!m_bStop)
            if (Next(port, 1).record)
                ++m_nFailed;
    }) {}
    ~PortDriver() {
        m_bStop = true;
        m_Thread.join();
    }
    int Failed() const { return m_nFailed; }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nFailed{0};
    std::thread m_Thread;
};

// size bytes that tell block i from every other and show a cut or a shift.
std::string NumberedBlock(int i, size_t size) {
    std::string block(size, '\0');
    for (size_t k = 0; k < size; ++k)
        block[k] = static_cast<char>((k * 31 + static_cast<size_t>(i) * 7 + 1) & 0xFF);
    std::memcpy(block.data(), &i, sizeof(i));
    return block;
}

// Small system buffers on both sides, so that the layer's own queue does the waiting.
void UseSmallBuffers(Pair& pair) {
    int size = 64 * 1024;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof(size));
    setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), sizeof(size));
}

}  // namespace

TEST_F(CompletionPort, AWriteBeyondTheQueueBoundIsRefusedWholeAndTheConnectionStays) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 6), m_hPort);
    OVERLAPPED record{};
    std::string accepted;
    int refused = 0;
    for (int i = 0; refused < 3; ++i) {
        const std::string block = NumberedBlock(i, 8000);
        if (Write(pair.server, block, &record) || GetLastError() == ERROR_IO_PENDING) {
            accepted += block;
        } else {
            EXPECT_EQ(GetLastError(), DWORD(WSAENOBUFS));
            ++refused;
        }
        ASSERT_LT(accepted.size(), size_t(256) << 20) << "the write queue never filled";
    }
    EXPECT_EQ(Next(m_hPort, 20).error, WAIT_TIMEOUT);  // no failed completion: the connection stays
    PortDriver driver(m_hPort);
    EXPECT_TRUE(RecvExactly(pair.client, accepted.size()) == accepted);  // whole blocks, in order
    EXPECT_TRUE(Write(pair.server, "more", &record) || GetLastError() == ERROR_IO_PENDING);
    EXPECT_EQ(RecvExactly(pair.client, 4), "more");
    EXPECT_EQ(driver.Failed(), 0);
}

// Slow-peer cut-off: bytes that wait while the peer takes none end the connection after the
// stall limit; a peer that reads slowly keeps its connection however long its bytes wait.
TEST_F(CompletionPort, APeerThatTakesNothingWhileBytesWaitIsCutOff) {
    SendLimits limits(kDefaultSendQueueLimit, 300);
    Pair pair;
    UseSmallBuffers(pair);
    ASSERT_EQ(Associate(m_hPort, pair.server, 7), m_hPort);
    OVERLAPPED record{};
    const std::string block(16 * 1024, 's');
    while (Write(pair.server, block, &record) || GetLastError() == ERROR_IO_PENDING) {
    }
    ASSERT_EQ(GetLastError(), DWORD(WSAENOBUFS));  // the queue is full and stays so
    Dequeued d = NextWithin(m_hPort);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.key, 7u);
    EXPECT_EQ(d.record, &record);
    EXPECT_EQ(d.error, DWORD(WSAETIMEDOUT));
    EXPECT_EQ(Write(pair.server, "more", &record), 0);  // later writes fail at once
}

TEST_F(CompletionPort, APeerThatReadsSlowlyIsNotCutOff) {
    SendLimits limits(kDefaultSendQueueLimit, 1000);
    Pair pair;
    UseSmallBuffers(pair);
    ASSERT_EQ(Associate(m_hPort, pair.server, 9), m_hPort);
    PortDriver driver(m_hPort);
    OVERLAPPED record{};
    const std::string block(16 * 1024, 'r');
    size_t written = 0, read = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {  // bytes keep waiting; the peer drips them off
        // The queue is topped up to its bound each time, so bytes wait however fast the peer reads.
        while (Write(pair.server, block, &record) || GetLastError() == ERROR_IO_PENDING)
            written += block.size();
        ASSERT_EQ(GetLastError(), DWORD(WSAENOBUFS)) << "a write failed: the slowly reading peer was cut off";
        read += RecvExactly(pair.client, 16 * 1024).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(driver.Failed(), 0);
    EXPECT_GT(written, read);
    EXPECT_TRUE(Write(pair.server, "on", &record) || GetLastError() == ERROR_IO_PENDING);
}

// The port's own stall is not the peers': peers that took every byte that reached them while no
// thread waited on the port for longer than the cut-off keep their connections, those whose
// readiness is still unread when the cut-off looks at them too (more sockets than one wait
// takes), and every byte reaches them afterwards.
TEST_F(CompletionPort, PeersThatTookEverythingWhileThePortStalledAreNotCutOff) {
    SendLimits limits(kDefaultSendQueueLimit, 200);
    constexpr int kPeers = 300;  // beyond what one wait for readiness takes
    const std::string block(64 * 1024, 'q');
    // Small buffers on both sides, the peer's set before it connects (so its window stays small).
    struct SmallPair {
        SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
        explicit SmallPair(SOCKET listener) {
            int size = 4096;
            client = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), sizeof(size));
            sockaddr_in address = Loopback(LocalPort(listener));
            EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            server = accept(listener, nullptr, nullptr);
            setsockopt(server, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof(size));
        }
        ~SmallPair() {
            closesocket(client);
            closesocket(server);
        }
    };
    SOCKET listener = Listener();
    std::vector<std::unique_ptr<SmallPair>> pairs;
    OVERLAPPED record{};
    for (int i = 0; i < kPeers; ++i) {
        pairs.push_back(std::make_unique<SmallPair>(listener));
        SmallPair& pair = *pairs.back();
        ASSERT_EQ(Associate(m_hPort, pair.server, i + 1), m_hPort);
        ASSERT_EQ(Write(pair.server, block, &record), 0);
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));  // most of it waits in the queue
    }
    std::vector<size_t> received(kPeers, 0);
    auto drainAll = [&] {  // every peer takes what reached it; true when nothing came
        bool quiet = true;
        for (int i = 0; i < kPeers; ++i) {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(pairs[i]->client, buffer, sizeof(buffer), 0)) > 0) {
                received[i] += static_cast<size_t>(n);
                quiet = false;
            }
        }
        return quiet;
    };
    closesocket(listener);
    for (auto& pair : pairs) {
        uint32_t on = 1;
        ioctlsocket(pair->client, FIONBIO, &on);
    }
    while (!drainAll()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stall: no thread waits on the port

    int cut = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        Dequeued d = Next(m_hPort, 1);
        cut += d.record != nullptr && d.error == DWORD(WSAETIMEDOUT);
        drainAll();
        if (std::all_of(received.begin(), received.end(), [&](size_t n) { return n == block.size(); }))
            break;
    }
    EXPECT_EQ(cut, 0);
    for (int i = 0; i < kPeers; ++i)
        EXPECT_EQ(received[i], block.size()) << "peer " << i;
}

// A socket whose reads complete at once (its peer's bytes are there whenever a read is posted)
// has the waiting thread for a short turn only: another socket of the same set that became
// readable meanwhile has its completion long before the busy one's bytes run out.
TEST_F(CompletionPort, ASocketWhoseReadsCompleteAtOnceDoesNotHoldBackTheOthersOfItsSet) {
    Pair busy, quiet;  // one waiting thread: both in one set
    uint32_t on = 1;
    ASSERT_EQ(ioctlsocket(busy.client, FIONBIO, &on), 0);
    const std::string block(64 * 1024, 'b');
    while (send(busy.client, block.data(), static_cast<int>(block.size()), 0) > 0) {
    }  // as much as the system holds between the two ends
    // Before the other's completion can be seen without the fix, every byte the busy socket holds
    // now would be read (more only follows them).
    uint32_t waiting = 0;
    ASSERT_EQ(ioctlsocket(busy.server, FIONREAD, &waiting), 0);
    ASSERT_GE(waiting, 16u * 1024);
    ASSERT_EQ(Associate(m_hPort, busy.server, 1), m_hPort);
    ASSERT_EQ(Associate(m_hPort, quiet.server, 2), m_hPort);
    char quietByte = 0, busyByte = 0;
    OVERLAPPED quietRecord{}, busyRecord{};
    EXPECT_EQ(Read(quiet.server, &quietByte, 1, &quietRecord), 0);
    Read(busy.server, &busyByte, 1, &busyRecord);
    ASSERT_EQ(NextWithin(m_hPort).key, 1u);  // the busy socket's bytes are seen: its reads complete at once from now on
    uint32_t taken = 1;
    SendAll(quiet.client, "q");
    uint32_t arrived = 0;
    ASSERT_TRUE(k7test::WaitUntil([&] { return ioctlsocket(quiet.server, FIONREAD, &arrived) == 0 && arrived == 1; }));
    // One byte a read, until the busy socket's bytes are all taken.
    bool quietCame = false;
    Read(busy.server, &busyByte, 1, &busyRecord);
    while (!quietCame && taken < waiting) {
        const Dequeued d = NextWithin(m_hPort);
        ASSERT_EQ(d.ok, 1);
        ASSERT_EQ(d.bytes, 1u);
        quietCame = d.key == 2;
        if (d.key == 1) {
            ++taken;
            Read(busy.server, &busyByte, 1, &busyRecord);
        }
    }
    EXPECT_TRUE(quietCame);
    EXPECT_LT(taken, waiting / 4) << "bytes of the busy socket read before the other's completion, of " << waiting;
}

// A peer that reads steadily while the host keeps writing: what passes through one connection
// is many times the bound, and the queue never holds more than its unsent bytes.
TEST_F(CompletionPort, TheWriteQueueReleasesWhatWasSent) {
    Pair pair;
    UseSmallBuffers(pair);
    ASSERT_EQ(Associate(m_hPort, pair.server, 10), m_hPort);
    PortDriver driver(m_hPort);
    OVERLAPPED record{};
    const std::string block(8 * 1024, 'w');
    size_t written = 0;
    while (Write(pair.server, block, &record))
        written += block.size();
    written += block.size();
    for (int i = 0; i < 64; ++i) {  // half a megabyte waits in the queue
        ASSERT_TRUE(Write(pair.server, block, &record) || GetLastError() == ERROR_IO_PENDING);
        written += block.size();
    }
    size_t read = 0, largest = 0;
    for (int round = 0; round < 100; ++round) {
        read += RecvExactly(pair.client, 256 * 1024).size();
        for (int i = 0; i < 32; ++i) {
            ASSERT_TRUE(Write(pair.server, block, &record) || GetLastError() == ERROR_IO_PENDING) << round;
            written += block.size();
        }
        largest = std::max(largest, QueuedSendFootprint(pair.server));
    }
    EXPECT_GT(written, size_t(25) << 20);
    EXPECT_LE(largest, kDefaultSendQueueLimit + 64 * 1024);
    read += RecvExactly(pair.client, written - read).size();
    EXPECT_EQ(read, written);
    EXPECT_EQ(driver.Failed(), 0);
}

// The owner of a key asks whether it is still in use before it lends the object behind it to a
// new connection. A worker that holds a completion of the old connection must count as using
// the key from before it looked at the connection until it comes back to the port.
namespace {
std::atomic<int> g_PauseState{0};  // 1 armed, 2 a waiter is held, 3 released
void HoldWaiter(ULONG_PTR key) {
    int armed = 1;
    if (key == 12 && g_PauseState.compare_exchange_strong(armed, 2))
        k7test::WaitUntil([] { return g_PauseState.load() == 3; });
}
}  // namespace

TEST_F(CompletionPort, AKeyIsInUseFromBeforeItsConnectionIsFoundOpen) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 12), m_hPort);
    char buffer[16];
    OVERLAPPED record{};
    Read(pair.server, buffer, sizeof(buffer), &record);
    SetDequeuePauseForTests(HoldWaiter);
    g_PauseState = 1;
    Dequeued held;
    std::thread waiter([&] { held = NextWithin(m_hPort); });
    SendAll(pair.client, "a");
    ASSERT_TRUE(k7test::WaitUntil([] { return g_PauseState.load() == 2; }));
    pair.CloseServer();  // the connection ends while a waiter holds its completion
    EXPECT_TRUE(IsCompletionKeyInUse(12));
    g_PauseState = 3;
    waiter.join();
    SetDequeuePauseForTests(nullptr);
    EXPECT_EQ(held.key, 12u);
    EXPECT_FALSE(IsCompletionKeyInUse(12));  // the waiter has ended
}

// Frames written from several threads, most of them queued behind a full socket, arrive whole,
// each thread's in its order, none lost.
TEST_F(CompletionPort, WritesFromManyThreadsNeverInterleave) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 8), m_hPort);
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop)
            Next(m_hPort, 1);
    });
    constexpr int kThreads = 4, kFrames = 400;
    OVERLAPPED shared{};  // one write record for every writer, as a session has
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                uint32_t size = 8 + static_cast<uint32_t>((i * 37 + t * 101) % 3000);
                std::string frame(size, static_cast<char>('a' + t));
                std::memcpy(frame.data(), &size, 4);
                uint16_t thread = static_cast<uint16_t>(t), seq = static_cast<uint16_t>(i);
                std::memcpy(frame.data() + 4, &thread, 2);
                std::memcpy(frame.data() + 6, &seq, 2);
                BOOL ok = Write(pair.server, frame, &shared);
                ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
            }
        });
    }
    std::map<int, int> nextSeq;
    int frames = 0;
    while (frames < kThreads * kFrames) {
        std::string header = RecvExactly(pair.client, 8);
        ASSERT_EQ(header.size(), 8u);
        uint32_t size;
        uint16_t thread, seq;
        std::memcpy(&size, header.data(), 4);
        std::memcpy(&thread, header.data() + 4, 2);
        std::memcpy(&seq, header.data() + 6, 2);
        ASSERT_LT(thread, kThreads);
        ASSERT_EQ(seq, nextSeq[thread]++) << "thread " << thread;
        std::string body = RecvExactly(pair.client, size - 8);
        ASSERT_EQ(body, std::string(size - 8, static_cast<char>('a' + thread)));
        ++frames;
    }
    for (std::thread& w : writers)
        w.join();
    stop = true;
    flusher.join();
}

// Several waiters echo many connections through the port, as the server's workers do.
TEST_F(CompletionPort, WaitersEchoManyConnections) {
    constexpr int kConnections = 20, kMessages = 200;
    struct Conn {
        Pair pair;
        char buffer[256];
        OVERLAPPED readRecord{};
        OVERLAPPED writeRecord{};
    };
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<Conn>());
        Conn& c = *conns.back();
        Read(c.pair.server, c.buffer, sizeof(c.buffer), &c.readRecord);
        ASSERT_EQ(Associate(m_hPort, c.pair.server, reinterpret_cast<ULONG_PTR>(&c)), m_hPort);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w) {
        waiters.emplace_back([&] {
            while (!stop) {
                Dequeued d = Next(m_hPort, 1);
                if (!d.ok || d.bytes == 0)
                    continue;
                Conn& c = *reinterpret_cast<Conn*>(d.key);
                Write(c.pair.server, std::string(c.buffer, d.bytes), &c.writeRecord);
                Read(c.pair.server, c.buffer, sizeof(c.buffer), &c.readRecord);
            }
        });
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            Conn& c = *conns[i];
            for (int m = 0; m < kMessages; ++m) {
                std::string message = "c" + std::to_string(i) + "m" + std::to_string(m) + ";";
                SendAll(c.pair.client, message);
                ASSERT_EQ(RecvExactly(c.pair.client, message.size()), message);
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    stop = true;
    for (std::thread& t : waiters)
        t.join();
}

TEST_F(CompletionPort, AKeyIsInUseUntilItsWaiterComesBack) {
    OVERLAPPED record{};
    const ULONG_PTR key = 0xABCDEF;
    PostQueuedCompletionStatus(m_hPort, 1, key, &record);
    EXPECT_FALSE(IsCompletionKeyInUse(key));
    std::atomic<int> stage{0};
    std::thread waiter([&] {
        Next(m_hPort, 0);
        stage = 1;
        k7test::WaitUntil([&] { return stage == 2; });
        Next(m_hPort, 0);
        stage = 3;
    });
    ASSERT_TRUE(k7test::WaitUntil([&] { return stage == 1; }));
    EXPECT_TRUE(IsCompletionKeyInUse(key));
    stage = 2;
    ASSERT_TRUE(k7test::WaitUntil([&] { return stage == 3; }));
    EXPECT_FALSE(IsCompletionKeyInUse(key));
    waiter.join();
}

TEST_F(CompletionPort, ASocketPolledByItsOwnerLeavesNothingPending) {
    Pair pair;
    WSAEVENT event = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(pair.server, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
    char buffer[16];
    OVERLAPPED record{};
    DWORD done = 99;
    EXPECT_EQ(Read(pair.server, buffer, sizeof(buffer), &record, &done), 0);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(done, 0u);
    SendAll(pair.client, "abc");
    ASSERT_TRUE(k7test::WaitUntil([&] {
        WSANETWORKEVENTS events{};
        WSAEnumNetworkEvents(pair.server, event, &events);
        return (events.lNetworkEvents & FD_READ) != 0;
    }));
    EXPECT_EQ(Read(pair.server, buffer, sizeof(buffer), &record, &done), 1);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // A second read right after is a fresh try, not refused as a second pending read.
    EXPECT_EQ(Read(pair.server, buffer, sizeof(buffer), &record, &done), 0);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD written = 0;
    EXPECT_EQ(WriteFile(SocketAsHandle(pair.server), "xyz", 3, &written, &record), 1);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(RecvExactly(pair.client, 3), "xyz");
    WSACloseEvent(event);
}

TEST_F(CompletionPort, BadArguments) {
    Pair pair;
    EXPECT_EQ(Associate(m_hPort, pair.server, 1), m_hPort);
    EXPECT_EQ(Associate(m_hPort, pair.server, 1), nullptr);  // one port for a socket's life
    EXPECT_EQ(CreateIoCompletionPort(SocketAsHandle(pair.client), nullptr, 1, 0), nullptr);
    char buffer[4];
    OVERLAPPED first{}, second{};
    Read(pair.server, buffer, sizeof(buffer), &first);
    EXPECT_EQ(Read(pair.server, buffer, sizeof(buffer), &second), 0);  // one read at a time
    EXPECT_EQ(GetLastError(), DWORD(WSAEINVAL));
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* record;
    EXPECT_EQ(GetQueuedCompletionStatus(nullptr, &bytes, &key, &record, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CompletionPort, AResetWhileNoReadIsPostedArrivesWithTheNextRead) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 5), m_hPort);
    char buffer[64];
    OVERLAPPED record{};
    Read(pair.server, buffer, sizeof(buffer), &record);
    SendAll(pair.client, "partial");
    Dequeued d = NextWithin(m_hPort);
    ASSERT_EQ(d.bytes, 7u);
    pair.ResetClient();
    EXPECT_EQ(Next(m_hPort, 20).error, WAIT_TIMEOUT);  // the reset finds no read posted
    Read(pair.server, buffer, sizeof(buffer), &record);
    d = NextWithin(m_hPort);
    EXPECT_EQ(d.record, &record);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.bytes, 0u);
}

TEST_F(CompletionPort, BytesAndTheEndArrivingTogetherAreBothDelivered) {
    for (bool reset : {false, true}) {
        Pair pair;
        char buffer[64];
        OVERLAPPED record{};
        Read(pair.server, buffer, sizeof(buffer), &record);
        SendAll(pair.client, "bye");
        if (reset)
            pair.ResetClient();
        else
            pair.CloseClient();
        ASSERT_EQ(Associate(m_hPort, pair.server, 3), m_hPort);  // one edge for bytes and end alike
        Dequeued d = NextWithin(m_hPort);
        if (d.bytes == 3) {  // a reset may also discard the bytes: then only the failure comes
            EXPECT_EQ(std::string(buffer, 3), "bye");
            Read(pair.server, buffer, sizeof(buffer), &record);
            d = NextWithin(m_hPort);
        }
        EXPECT_EQ(d.record, &record) << reset;
        EXPECT_EQ(d.bytes, 0u) << reset;
        EXPECT_EQ(d.ok, reset ? 0 : 1) << reset;
    }
}

// Answers written while a completion is handled are gathered and leave when the thread posts
// its next read, comes back to the port, or ends; a write of another thread sends them at once,
// ahead of its own bytes.
TEST_F(CompletionPort, AnswersOfAWaiterLeaveTogetherAndInOrder) {
    Pair pair;
    ASSERT_EQ(Associate(m_hPort, pair.server, 11), m_hPort);
    char buffer[64];
    OVERLAPPED readRecord{}, writeRecord{};
    struct Case { const char* name; std::function<void()> finish; };
    const Case cases[] = {
        {"next read posted", [&] { Read(pair.server, buffer, sizeof(buffer), &readRecord); }},
        {"back at the port", [&] { Next(m_hPort, 0); }},
    };
    Read(pair.server, buffer, sizeof(buffer), &readRecord);
    for (const Case& c : cases) {
        SendAll(pair.client, "q");
        ASSERT_EQ(NextWithin(m_hPort).bytes, 1u) << c.name;
        for (const char* answer : {"a1", "a2", "a3"})
            EXPECT_TRUE(Write(pair.server, answer, &writeRecord) || GetLastError() == ERROR_IO_PENDING);
        std::thread other([&] { Write(pair.server, "b", &writeRecord); });  // not gathered: sent with them
        other.join();
        c.finish();
        EXPECT_EQ(RecvExactly(pair.client, 7), "a1a2a3b") << c.name;
        if (std::string(c.name) == "back at the port")
            Read(pair.server, buffer, sizeof(buffer), &readRecord);
    }
    std::thread waiter([&] {
        SendAll(pair.client, "q");
        NextWithin(m_hPort);
        Write(pair.server, "last", &writeRecord);
    });  // the thread ends with the answer gathered
    waiter.join();
    EXPECT_EQ(RecvExactly(pair.client, 4), "last");
}
