// k7NetworkHTTP: how long one call of the host may be held. With the stall tolerance given to
// CreateMethod at 1.5 s, every request, step and read against a server that never answers (or
// whose SYN is never taken) returns within a few seconds, not after the internet layer's own
// half-minute defaults. Each case prints the longest time one call was held.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "k7TestHttpTransfer.h"
#include "k7TestPeer.h"

namespace {

using k7test::HttpProbe;
using Clock = std::chrono::steady_clock;

constexpr unsigned kToleranceMs = 1500;
// Generous: the tolerance, libcurl's connect and the machine's load; the layer's defaults are 30 s.
constexpr auto kHeldLimit = std::chrono::milliseconds(kToleranceMs + 3500);

// Times each call of the host and keeps the longest.
class HeldTimer {
public:
    template <class Call>
    auto operator()(Call call) {
        auto start = Clock::now();
        auto result = call();
        auto held = Clock::now() - start;
        if (held > m_Longest)
            m_Longest = held;
        return result;
    }
    long long LongestMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(m_Longest).count(); }

private:
    Clock::duration m_Longest{};
};

class HttpLimits : public k7test::HttpServers {
protected:
    k7test::TempDir m_Dir;
};

TEST_F(HttpLimits, EveryCallReturnsWithinTheHostsToleranceFromAServerThatNeverAnswers) {
    k7test::StalledListener stalled;  // its connects' SYNs are dropped, as by a server that never answers
    const std::string stalledUrl = "http://127.0.0.1:" + std::to_string(stalled.Port());
    std::string local = m_Dir.File("up.bin");
    k7test::WriteFile(local, k7test::RandomBytes(300000, 5));
    std::string fixture = s_Fixture->Url("");

    struct Case {
        const char* name;
        // Runs the calls of one host sequence through held; true when it ended as a failure.
        std::function<bool(HttpProbe&, HeldTimer&)> run;
    } cases[] = {
        {"first SendRequestGet, server silent",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = fixture + "/silent", l = m_Dir.File("d1.bin");
             held([&] { return h.DownStart(url.data(), l.data()); });
             return held([&] { return h.SendRequestGet(url.data()); }) == 0;
         }},
        {"first SendRequestGet, SYN never taken",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = stalledUrl + "/x", l = m_Dir.File("d2.bin");
             held([&] { return h.DownStart(url.data(), l.data()); });
             return held([&] { return h.SendRequestGet(url.data()); }) == 0;
         }},
        {"DownFile steps, body stalls after 300 bytes",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = fixture + "/stall/limits?n=1000&part=300", l = m_Dir.File("d3.bin");
             held([&] { return h.DownStart(url.data(), l.data()); });
             held([&] { return h.SendRequestGet(url.data()); });
             return k7test::DriveDownload(h) == HTTP_STATE_DOWNLOAD_FAILED;
         }},
        {"UpStart, SYN never taken",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = stalledUrl + "/up.bin";
             return held([&] { return h.UpStart(url.data(), local.data()); }) < 0;
         }},
        {"last UpFile, answer never comes",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = fixture + "/silent";
             if (held([&] { return h.UpStart(url.data(), local.data()); }) < 0)
                 return false;
             int state = k7test::DriveSteps([&] { return held([&] { return h.UpFile(); }); }, HTTP_STATE_UPLOADING,
                                            std::chrono::seconds(60));
             return state < 0 || state == HTTP_STATE_UPLOAD_FAILED;
         }},
        {"SendRequestPost, server silent",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = fixture + "/silent";
             held([&] { return h.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST); });
             h.AddArgument(const_cast<char*>("a"), 1);
             h.SetUpPostArguments();
             return held([&] { return h.SendRequestPost(); }) == 0;
         }},
        {"RecvRequest after the headers, body never comes",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = fixture + "/stall/limits-recv?n=1000&part=0";
             held([&] { return h.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET); });
             if (!held([&] { return h.SendRequestGet(url.data()); }))
                 return false;
             return held([&] { return h.RecvRequest(); }) < 0;
         }},
        {"RecvRequest after 300 of 1000 bytes, then silence",
         [&](HttpProbe& h, HeldTimer& held) {
             std::string url = fixture + "/stall/limits-recv300?n=1000&part=300";
             held([&] { return h.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_GET); });
             if (!held([&] { return h.SendRequestGet(url.data()); }))
                 return false;
             return held([&] { return h.RecvRequest(); }) < 0;
         }},
    };
    for (const Case& c : cases) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, kToleranceMs, 8192);
        HeldTimer held;
        bool failed = c.run(http, held);
        std::printf("[ held ] %-48s longest call %lld ms\n", c.name, held.LongestMs());
        EXPECT_TRUE(failed) << c.name;
        EXPECT_NE(http.GetLastErrorCode(), 0) << c.name;
        EXPECT_LT(held.LongestMs(), std::chrono::duration_cast<std::chrono::milliseconds>(kHeldLimit).count())
            << c.name;
        http.DisConnect();
    }
}

}  // namespace
