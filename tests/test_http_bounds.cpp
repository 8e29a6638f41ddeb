// Every k7NetworkHTTP call that waits on a server ends within the stall tolerance: a response that
// drips, a name server that never answers; a tolerance of 0 means libcurl's defaults, not "no
// pause at all"; and the wait before a session retry sleeps instead of spinning.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "k7TestHttpTransfer.h"

K7_TEST_FAILING_NOTHROW_NEW

namespace {

// Lookups of names under ".k7silent" hang as behind a name server that never answers, until the
// test releases them; every other name goes to the system's resolver.
std::mutex g_LookupLock;
std::condition_variable g_LookupReleased;
bool g_ReleaseLookups = false;
std::atomic<int> g_LookupsHanging{0};

bool IsSilentName(const char* node) {
    size_t n = node ? std::strlen(node) : 0;
    return n >= 9 && std::strcmp(node + n - 9, ".k7silent") == 0;
}

void ReleaseHangingLookups() {
    {
        std::lock_guard<std::mutex> lock(g_LookupLock);
        g_ReleaseLookups = true;
    }
    g_LookupReleased.notify_all();
    EXPECT_TRUE(k7test::WaitUntil([] { return g_LookupsHanging == 0; }));
}

}  // namespace

// Takes the place of the C library's getaddrinfo for this program (libcurl's resolver thread calls it).
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!IsSilentName(node))
        return real(node, service, hints, res);
    ++g_LookupsHanging;
    {
        std::unique_lock<std::mutex> lock(g_LookupLock);
        g_LookupReleased.wait_for(lock, std::chrono::seconds(10), [] { return g_ReleaseLookups; });
    }
    --g_LookupsHanging;
    return EAI_AGAIN;
}

namespace {

using k7test::DriveDownload;
using k7test::HttpProbe;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

class HttpBounds : public k7test::HttpServers {
protected:
    k7test::TempDir m_Dir;
};

// A byte every 250 ms would hold RecvRequest 10 s; under a 1 s tolerance it ends after about 1 s,
// failing with the reason kept and what did arrive in the buffer.
TEST_F(HttpBounds, RecvRequestEndsWithinTheToleranceAgainstADrippingServer) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 4096);
    std::string url = s_Fixture->Url("/trickle?n=40&chunk=1&gap=250");
    ASSERT_EQ(http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    ASSERT_EQ(http.SendRequestGet(url.data()), 1);
    auto begin = Clock::now();
    int taken = http.RecvRequest();
    double seconds = SecondsSince(begin);
    std::printf("RecvRequest against a dripping server: %d after %.2f s\n", taken, seconds);
    EXPECT_EQ(taken, -1);
    EXPECT_LT(seconds, 1.5);
    EXPECT_GE(seconds, 0.9);
    EXPECT_STREQ(http.GetLastErrorString(), "The response took longer than the stall tolerance");
    EXPECT_EQ(http.GetLastErrorCode(), 12002);
    EXPECT_EQ(std::string(http.GetRequestResult(), 3), k7test::PatternBytes(3)) << "what arrived stays in the buffer";
    http.DisConnect();

    // A response that arrives in time is taken whole.
    HttpProbe quick;
    quick.CreateMethod(0, 0, 0, 1000, 4096);
    std::string fast = s_Fixture->Url("/text?n=3000");
    ASSERT_EQ(quick.Connect(fast.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    ASSERT_EQ(quick.SendRequestGet(fast.data()), 1);
    EXPECT_EQ(quick.RecvRequest(), 3000);
}

// The request to a name that never resolves ends after the tolerance: the resolver's thread is
// not waited for (it finishes on its own once the lookup returns).
TEST_F(HttpBounds, SilentNameServerEndsWithinTheTolerance) {
    struct Case {
        const char* what;
        k7NetworkHTTP::REQUEST_METHOD method;
    } cases[] = {{"SendRequestGet", k7NetworkHTTP::REQUEST_METHOD_GET},
                 {"SendRequestPost", k7NetworkHTTP::REQUEST_METHOD_POST}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 4096);
        std::string url = "http://game.k7silent/form";
        ASSERT_EQ(http.Connect(url.data(), c.method), 1);
        auto begin = Clock::now();
        int sent;
        if (c.method == k7NetworkHTTP::REQUEST_METHOD_POST) {
            http.ResetArguments();
            http.AddArgument(const_cast<char*>("a"), 1);
            http.SetUpPostArguments();
            sent = http.SendRequestPost();
        } else {
            sent = http.SendRequestGet(url.data());
        }
        double seconds = SecondsSince(begin);
        std::printf("%s to a silent name server: %d after %.2f s\n", c.what, sent, seconds);
        EXPECT_EQ(sent, 0);
        EXPECT_LT(seconds, 1.6);
        EXPECT_EQ(http.GetLastErrorCode(), 12002) << http.GetLastErrorString();
        begin = Clock::now();
        http.DisConnect();
        EXPECT_LT(SecondsSince(begin), 0.5) << "closing waits for no lookup either";
    }
    ReleaseHangingLookups();
}

// Tolerance 0 is libcurl's half minute: pauses of 0.3 s inside a body are no stall, so the
// download is done in one request, without a restart.
TEST_F(HttpBounds, ZeroToleranceToleratesShortPauses) {
    HttpProbe http;
    http.CreateMethod(0, 0, 3, 0, 4096);
    std::string url = s_Fixture->Url("/trickle?n=3000&chunk=1000&gap=300"), local = m_Dir.File("paused.bin");
    ASSERT_EQ(http.DownStart(url.data(), local.data()), 0);
    ASSERT_EQ(http.SendRequestGet(url.data()), 1);
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE) << http.GetLastErrorString();
    EXPECT_EQ(http.m_nReloadCount, 0) << "never started again";
    EXPECT_EQ(k7test::ReadFile(local), k7test::PatternBytes(3000));
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The connect wait before a session retry lasts about m_nConnectWait but burns no CPU.
TEST_F(HttpBounds, SessionRetryWaitSleeps) {
    HttpProbe http;
    http.CreateMethod(1, 400, 0, 1000, 8192);
    std::string url = s_Fixture->Url("/bytes?n=1000"), local = m_Dir.File("retry.bin");
    auto begin = Clock::now();
    double cpuBefore = ThreadCpuSeconds();
    k7test::g_FailNextNothrowNews = 1;  // the first session cannot be opened
    int result = http.DownStart(url.data(), local.data());
    k7test::g_FailNextNothrowNews = 0;
    double cpu = ThreadCpuSeconds() - cpuBefore, wall = SecondsSince(begin);
    std::printf("session retry: waited %.3f s, CPU %.3f s\n", wall, cpu);
    EXPECT_EQ(result, 0);
    EXPECT_GE(wall, 0.399);
    EXPECT_LT(cpu, 0.1);
    http.Cancel();
}

}  // namespace
