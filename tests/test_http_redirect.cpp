// k7NetworkHTTP and redirects: a request that started over TLS never goes on in clear. Downloads,
// GET requests, forms and uploads to nginx's TLS port are redirected (every redirect status) to
// the plain fixture server, which counts what reaches it; redirects that keep TLS, and plain ones,
// are still followed.
#include <gtest/gtest.h>

#include <string>

#include "k7TestHttpTransfer.h"

namespace {

using k7test::HttpProbe;

constexpr int kHttpsToHttpOnRedirect = 12040;

class HttpRedirect : public k7test::HttpServers {
protected:
    void SetUp() override {
        k7test::HttpServers::SetUp();
        s_Nginx->TrustTestCA();
    }
    // nginx's TLS location that answers with status code and "Location: to".
    static std::string SecureRedirect(const std::string& code, const std::string& to) {
        return s_Nginx->TlsUrl("/r" + code + "?to=" + to);
    }
    static std::string PlainRedirect(const std::string& code, const std::string& to) {
        return s_Nginx->Url("/r" + code + "?to=" + to);
    }
    static int SeenCount(const std::string& key) {
        return std::atoi(k7test::FetchText(s_Fixture->Url("/count/seen/" + key)).c_str());
    }
    k7test::TempDir m_Dir;
};

// What one kind of request ends with: its result, and the failure code the object kept.
struct Outcome {
    bool succeeded;
    int code;
    std::string text;
};

Outcome Download(const std::string& url, const std::string& local) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 2000, 8192);
    std::string u = url, l = local;
    bool ok = http.DownStart(u.data(), l.data()) >= 0 && http.SendRequestGet(u.data()) &&
              k7test::DriveDownload(http) == HTTP_STATE_DOWNLOAD_DONE;
    return {ok, http.GetLastErrorCode(), http.GetLastErrorString()};
}

Outcome Get(const std::string& url, const std::string&) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 2000, 8192);
    std::string u = url;
    bool ok = http.Connect(u.data(), k7NetworkHTTP::REQUEST_METHOD_GET) && http.SendRequestGet(u.data()) &&
              http.RecvRequest() >= 0;
    return {ok, http.GetLastErrorCode(), http.GetLastErrorString()};
}

Outcome Form(const std::string& url, const std::string&) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 2000, 8192);
    std::string u = url;
    if (!http.Connect(u.data(), k7NetworkHTTP::REQUEST_METHOD_POST))
        return {false, http.GetLastErrorCode(), http.GetLastErrorString()};
    http.AddArgument(const_cast<char*>("password"), const_cast<char*>("secret"));
    http.SetUpPostArguments();
    bool ok = http.SendRequestPost() && http.RecvRequest() >= 0;
    Outcome outcome{ok, http.GetLastErrorCode(), http.GetLastErrorString()};
    http.DisConnect();
    return outcome;
}

Outcome Upload(const std::string& url, const std::string& local) {
    k7test::WriteFile(local, k7test::RandomBytes(100000, 7));
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 2000, 8192);
    std::string u = url, l = local;
    bool ok = http.UpStart(u.data(), l.data()) >= 0 && k7test::DriveUpload(http) == HTTP_STATE_UPLOAD_DONE;
    Outcome outcome{ok, http.GetLastErrorCode(), http.GetLastErrorString()};
    http.DisConnect();
    return outcome;
}

struct Kind {
    const char* name;
    Outcome (*run)(const std::string& url, const std::string& local);
};
const Kind kKinds[] = {{"download", Download}, {"get", Get}, {"form", Form}, {"upload", Upload}};

TEST_F(HttpRedirect, HttpsRedirectedToHttpIsRefusedAndNothingGoesOutInClear) {
    for (const Kind& kind : kKinds) {
        for (const char* code : {"301", "302", "303", "307", "308"}) {
            std::string key = std::string(kind.name) + code;
            std::string url = SecureRedirect(code, s_Fixture->Url("/seen/" + key));
            Outcome outcome = kind.run(url, m_Dir.File(key + ".bin"));
            EXPECT_FALSE(outcome.succeeded) << key;
            EXPECT_EQ(outcome.code, kHttpsToHttpOnRedirect) << key << ": " << outcome.text;
            EXPECT_NE(outcome.text, "") << key;
            EXPECT_EQ(SeenCount(key), 0) << key << ": the plain server was reached";
        }
    }
}

TEST_F(HttpRedirect, RedirectsThatKeepOrGainTlsAreFollowed) {
    k7test::WriteFile(s_Nginx->Root() + "/target.txt", "the target\n");
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"https to https", SecureRedirect("302", s_Nginx->TlsUrl("/target.txt"))},
        {"http to https", PlainRedirect("302", s_Nginx->TlsUrl("/target.txt"))},
        {"http to http", PlainRedirect("302", s_Nginx->Url("/target.txt"))},
    };
    for (const auto& c : cases) {
        std::string local = m_Dir.File("followed.txt");
        Outcome outcome = Download(c.url, local);
        EXPECT_TRUE(outcome.succeeded) << c.name << ": " << outcome.code << " " << outcome.text;
        EXPECT_EQ(k7test::ReadFile(local), "the target\n") << c.name;
    }
    // A form re-posted by 307 to a plain server from a plain one still arrives.
    Outcome form = Form(PlainRedirect("307", s_Fixture->Url("/seen/plainform")), "");
    EXPECT_TRUE(form.succeeded) << form.text;
    EXPECT_EQ(SeenCount("plainform"), 1);
}

}  // namespace
