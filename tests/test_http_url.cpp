// k7NetworkHTTP: URL parsing, the request flags it touches, and opening connections per method.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "k7TestHttp.h"
#include "k7TestHttpProbe.h"
#include "k7TestHttpTransfer.h"
#include "k7TestSupport.h"

K7_TEST_FAILING_NOTHROW_NEW

namespace {

using k7test::HttpProbe;

constexpr uint32_t kSecure = 0x00800000;
constexpr uint32_t kInitialFlags = 0x84480000;

struct UrlCase {
    std::string url, scheme, host;
    unsigned short port;
    std::string path;
    bool addsSecure;
};

TEST(HttpUrl, ParseTable) {
    const UrlCase cases[] = {
        {"http://example.com/a/b?x=1&y=2", "http", "example.com", 80, "/a/b?x=1&y=2", false},
        {"https://example.com/x", "https", "example.com", 443, "/x", true},
        {"https://example.com:8443/x", "https", "example.com", 8443, "/x", false},
        {"host:21/a", "http", "host", 21, "/a", false},
        {"example.com", "http", "example.com", 80, "", false},
        {"http://example.com", "http", "example.com", 80, "", false},
        {"https://example.com", "https", "example.com", 443, "", true},
        {"http://example.com:/p", "http", "example.com", 80, "/p", false},  // an empty port names none
        {"ftp://files.example/pub/f.zip", "ftp", "files.example", 80, "/pub/f.zip", false},
        {"HTTPS://example.com/x", "https", "example.com", 443, "/x", true},  // schemes ignore case
        {"hTtPs://example.com/x", "https", "example.com", 443, "/x", true},
        {"HTTP://example.com/x", "http", "example.com", 80, "/x", false},
        {"http://h?x=1", "http", "h", 80, "/?x=1", false},  // the query ends the host
        {"http://h/a/../b?q#f", "http", "h", 80, "/a/../b?q#f", false},
        {"http://[::1]:8080/x", "http", "[::1]", 8080, "/x", false},
        {"http://%68ost/x", "http", "host", 80, "/x", false},
        {"http:///x", "http", "x", 80, "/", false},  // libcurl reads three slashes as two
        // Refused: no scheme, host, port or path comes back.
        {"http://example.com:99999/", "", "", 0, "", false},
        {"http://example.com:0/", "", "", 0, "", false},
        {"http://user:pw@host/x", "", "", 0, "", false},  // user information
        {"http://@host/x", "", "", 0, "", false},
        {"http://127.0.0.1:81\\@127.0.0.2/x", "", "", 0, "", false},
        {"http://bad host/x", "", "", 0, "", false},
        {"http:/", "", "", 0, "", false},
        {"", "", "", 0, "", false},
        {"/only/a/path", "", "", 0, "", false},
    };
    for (const UrlCase& c : cases) {
        HttpProbe http;
        char scheme[1024], host[1024], path[1024];
        unsigned short port = 7;
        http.ParseURL(const_cast<char*>(c.url.c_str()), scheme, host, port, path);
        EXPECT_EQ(std::string(scheme), c.scheme) << c.url;
        EXPECT_EQ(std::string(host), c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(std::string(path), c.path) << c.url;
        EXPECT_EQ(http.m_dwRequestFlags, c.addsSecure ? (kInitialFlags | kSecure) : kInitialFlags) << c.url;
    }
}

TEST(HttpUrl, SchemeBufferIsOptionalAndSecureFlagStays) {
    HttpProbe http;
    char host[1024], path[1024];
    unsigned short port = 0;
    http.ParseURL(const_cast<char*>("https://secure.example/login"), nullptr, host, port, path);
    EXPECT_EQ(port, 443);
    EXPECT_EQ(std::string(host), "secure.example");
    EXPECT_TRUE(http.m_dwRequestFlags & kSecure);
    http.ParseURL(const_cast<char*>("http://plain.example/"), nullptr, host, port, path);
    EXPECT_EQ(port, 80);
    EXPECT_TRUE(http.m_dwRequestFlags & kSecure) << "nothing removes the secure flag";
}

// A URL that could not be held whole in the 1024-character pieces is refused, never cut: every
// piece comes back empty and nothing is written past a field.
TEST(HttpUrl, UrlsTooLongForTheirPiecesGiveNoPieces) {
    struct Guarded {
        char field[1024];
        char guard[64];
    };
    const std::string pathUrl = "http://h/" + std::string(1014, 'p');  // 1023 characters: fits
    const struct {
        std::string url;
        bool fits;
    } cases[] = {
        {pathUrl, true},
        {pathUrl + "q", false},
        {"http://" + std::string(3000, 'h') + "/p", false},
        {std::string(2000, 's') + "://h/p", false},
    };
    for (const auto& c : cases) {
        HttpProbe http;
        Guarded scheme{}, host{}, path{};
        for (Guarded* g : {&scheme, &host, &path})
            std::memset(g->guard, 'G', 64);
        unsigned short port = 7;
        http.ParseURL(const_cast<char*>(c.url.c_str()), scheme.field, host.field, port, path.field);
        if (c.fits) {
            EXPECT_STREQ(host.field, "h");
            EXPECT_EQ(std::string(path.field), c.url.substr(8));
            EXPECT_EQ(port, 80);
        } else {
            EXPECT_STREQ(scheme.field, "") << c.url.size();
            EXPECT_STREQ(host.field, "") << c.url.size();
            EXPECT_STREQ(path.field, "") << c.url.size();
            EXPECT_EQ(port, 0) << c.url.size();
        }
        for (Guarded* g : {&scheme, &host, &path})
            EXPECT_EQ(std::string(g->guard, 64), std::string(64, 'G'));
    }
}

TEST(HttpUrl, ConnectOpensWhatTheMethodNeeds) {
    char url[] = "http://127.0.0.1:9/form";
    {
        HttpProbe http;
        EXPECT_EQ(http.Connect(url, k7NetworkHTTP::REQUEST_METHOD_NONE), 0);
        EXPECT_TRUE(http.NoHandles());
    }
    for (int method : {1, 0, 77}) {  // GET, and every value other than 2, 3 and 4
        HttpProbe http;
        EXPECT_EQ(http.Connect(url, static_cast<k7NetworkHTTP::REQUEST_METHOD>(method)), 1);
        EXPECT_NE(http.m_hInternet, nullptr);
        EXPECT_EQ(http.m_hConnect, nullptr);
        EXPECT_EQ(http.m_hRequest, nullptr);
        EXPECT_EQ(std::string(http.m_szHostName), "") << "GET parses nothing";
        http.DisConnect();
        EXPECT_TRUE(http.NoHandles());
    }
    {
        HttpProbe http;
        EXPECT_EQ(http.Connect(url, k7NetworkHTTP::REQUEST_METHOD_PUT), 1);
        EXPECT_NE(http.m_hInternet, nullptr);
        EXPECT_NE(http.m_hConnect, nullptr);
        EXPECT_NE(http.m_hRequest, nullptr);
        EXPECT_EQ(std::string(http.m_szHostName), "127.0.0.1");
        EXPECT_EQ(http.m_nPort, 9);
        EXPECT_EQ(std::string(http.m_szPath), "/form");
        EXPECT_EQ(http.GetState(), HTTP_STATE_IDLE);
        http.DisConnect();
        EXPECT_TRUE(http.NoHandles());
    }
    {
        HttpProbe http;
        EXPECT_EQ(http.Connect(url, k7NetworkHTTP::REQUEST_METHOD_POST), 1);
        EXPECT_NE(http.m_hInternet, nullptr);
        EXPECT_NE(http.m_hConnect, nullptr);
        EXPECT_EQ(http.m_hRequest, nullptr) << "the POST request is opened by SendRequestPost";
        EXPECT_EQ(http.GetState(), HTTP_STATE_POST);
        // A second connect closes what the first opened instead of losing it.
        EXPECT_EQ(http.Connect(url, k7NetworkHTTP::REQUEST_METHOD_POST), 1);
        http.DisConnect();
        EXPECT_TRUE(http.NoHandles());
        EXPECT_EQ(http.GetState(), HTTP_STATE_POST) << "DisConnect does not change the state";
    }
}

TEST(HttpUrl, FailedConnectsLeaveNoHandleAndTheirTexts) {
    for (auto method : {k7NetworkHTTP::REQUEST_METHOD_PUT, k7NetworkHTTP::REQUEST_METHOD_POST}) {
        for (const char* url : {"http:/", "http://bad host/x", "http://user@127.0.0.1:9/x"}) {
            // Not a URL the parser takes: refused before anything is opened, and logged.
            HttpProbe http;
            k7test::LogCapture log;
            EXPECT_EQ(http.Connect(const_cast<char*>(url), method), 0) << url;
            EXPECT_TRUE(http.NoHandles()) << url;
            EXPECT_STREQ(http.GetLastErrorString(), "The URL is invalid") << url;
            EXPECT_EQ(http.GetLastErrorCode(), 12005) << url;
            EXPECT_TRUE(log.Contains("The URL is invalid")) << url;
            EXPECT_EQ(http.GetState(), method == k7NetworkHTTP::REQUEST_METHOD_POST ? HTTP_STATE_POST : HTTP_STATE_IDLE);
        }
    }
    for (auto method : {k7NetworkHTTP::REQUEST_METHOD_PUT, k7NetworkHTTP::REQUEST_METHOD_POST}) {
        // Too long to be held whole: refused before anything is opened, and logged.
        HttpProbe http;
        k7test::LogCapture log;
        std::string url = "http://127.0.0.1:9/" + std::string(1005, 'p');
        ASSERT_EQ(url.size(), 1024u);
        EXPECT_EQ(http.Connect(url.data(), method), 0);
        EXPECT_TRUE(http.NoHandles());
        EXPECT_STREQ(http.GetLastErrorString(), "The URL is too long");
        EXPECT_EQ(http.GetLastErrorCode(), 12005);
        EXPECT_TRUE(log.Contains("The URL is too long"));
    }
    {   // The platform cannot open a session.
        HttpProbe http;
        k7test::g_FailNextNothrowNews = 1;
        EXPECT_EQ(http.Connect(const_cast<char*>("http://127.0.0.1/x"), k7NetworkHTTP::REQUEST_METHOD_POST), 0);
        k7test::g_FailNextNothrowNews = 0;
        EXPECT_TRUE(http.NoHandles());
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot open internet");
        EXPECT_EQ(http.GetLastErrorCode(), 8) << "not enough memory";
        EXPECT_EQ(http.GetState(), HTTP_STATE_POST) << "the state is set before anything else";
    }
    for (auto method : {k7NetworkHTTP::REQUEST_METHOD_GET, k7NetworkHTTP::REQUEST_METHOD_PUT}) {
        HttpProbe http;
        k7test::g_FailNextNothrowNews = 1;
        EXPECT_EQ(http.Connect(const_cast<char*>("http://127.0.0.1/x"), method), 0);
        k7test::g_FailNextNothrowNews = 0;
        EXPECT_TRUE(http.NoHandles());
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot open internet");
        EXPECT_EQ(http.GetState(), HTTP_STATE_IDLE);
    }
    {   // CheckFile opens a session and closes it again.
        HttpProbe http;
        EXPECT_EQ(http.CheckFile(const_cast<char*>("unused")), 1);
        EXPECT_TRUE(http.NoHandles());
        k7test::g_FailNextNothrowNews = 1;
        EXPECT_EQ(http.CheckFile(const_cast<char*>("unused")), 0);
        k7test::g_FailNextNothrowNews = 0;
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot open internet");
    }
}

// One URL reaches one server: where ParseURL says (and so where a form goes) is where a GET goes,
// or all of them refuse it. Two fixture servers answer "/port" with their own port.
TEST(HttpUrl, ParseUrlFormAndGetAgreeOnTheServer) {
    unsetenv("http_proxy");
    k7test::FixtureServer a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    const std::string pa = std::to_string(a.Port()), pb = std::to_string(b.Port());
    const struct {
        std::string url;
        bool refused;
    } cases[] = {
        {"http://127.0.0.1:" + pb + "/port", false},
        {"HTTP://127.0.0.1:" + pb + "/port", false},
        {"http://127.0.0.1:" + pa + "/port#@127.0.0.1:" + pb + "/port", false},
        {"http:///127.0.0.1:" + pb + "/port", false},
        {"http://127.0.0.1:" + pa + "@127.0.0.1:" + pb + "/port", true},
        {"http://127.0.0.1:" + pa + "\\@127.0.0.1:" + pb + "/port", true},
        {"http://user@127.0.0.1:" + pb + "/port", true},
        {"http://@127.0.0.1:" + pb + "/port", true},
    };
    for (const auto& c : cases) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 5000, 4096);
        char scheme[1024], host[1024], path[1024];
        unsigned short port = 0;
        std::string url = c.url;
        http.ParseURL(url.data(), scheme, host, port, path);
        std::string parsed = host[0] ? std::string(host) + ":" + std::to_string(port) : "";

        std::string got = k7test::FetchText(url);
        std::string posted;
        if (http.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST)) {
            http.AddArgument(const_cast<char*>("a"), 1);
            http.SetUpPostArguments();
            if (http.SendRequestPost() && http.RecvRequest() > 0)
                posted = http.GetRequestResult();
            http.DisConnect();
        }
        if (c.refused) {
            EXPECT_EQ(parsed, "") << c.url;
            EXPECT_EQ(got, "") << c.url << ": the GET went out";
            EXPECT_EQ(posted, "") << c.url << ": the form went out";
            continue;
        }
        EXPECT_EQ(parsed, "127.0.0.1:" + got) << c.url << ": ParseURL and the GET name different servers";
        EXPECT_EQ(posted, got) << c.url << ": the form and the GET went to different servers";
        EXPECT_NE(got, "") << c.url;
    }
}

}  // namespace
