// Shared pieces of the HTTP transfer tests: the servers of one test program, and driving a
// transfer's steps until it leaves its running state.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "k7TestHttp.h"
#include "k7TestHttpProbe.h"

namespace k7test {

// Calls step until the state is no longer running or limit passes; returns the last result.
template <class Step>
int DriveSteps(Step step, int running, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int state;
    do {
        state = step();
    } while (state == running && std::chrono::steady_clock::now() < end);
    return state;
}

// Starts a download as a host does: DownStart, then SendRequestGet opens the request; DownStart's
// result, or -100 when the request was not sent.
inline int StartDownload(k7NetworkHTTP& http, const std::string& url, const std::string& local) {
    std::string u = url, l = local;
    int started = http.DownStart(u.data(), l.data());
    if (started < 0)
        return started;
    return http.SendRequestGet(u.data()) ? started : -100;
}

inline int DriveDownload(k7NetworkHTTP& http) {
    return DriveSteps([&] { return http.DownFile(); }, HTTP_STATE_DOWNLOADING);
}

inline int DriveUpload(k7NetworkHTTP& http) {
    return DriveSteps([&] { return http.UpFile(); }, HTTP_STATE_UPLOADING);
}

// The text of a small GET response ("" when the request fails), read with the class itself.
inline std::string FetchText(const std::string& url) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 0, 4096);
    std::string u = url;
    if (!http.Connect(u.data(), k7NetworkHTTP::REQUEST_METHOD_GET) || !http.SendRequestGet(u.data()))
        return "";
    int taken = http.RecvRequest();
    return taken > 0 ? std::string(http.GetRequestResult(), static_cast<size_t>(taken)) : "";
}

// One nginx and one fixture server for a whole test program.
class HttpServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("all_proxy");
        s_Nginx = new NginxServer;
        s_Fixture = new FixtureServer;
    }
    static void TearDownTestSuite() {
        delete s_Nginx;
        delete s_Fixture;
        s_Nginx = nullptr;
        s_Fixture = nullptr;
        NginxServer::TrustDefaultCAs();
    }
    void SetUp() override {
        ASSERT_TRUE(s_Nginx->Ok()) << s_Nginx->ErrorLog();
        ASSERT_TRUE(s_Fixture->Ok());
    }
    static inline NginxServer* s_Nginx = nullptr;
    static inline FixtureServer* s_Fixture = nullptr;
};

}  // namespace k7test
