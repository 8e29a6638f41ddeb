// k7NetworkHTTP over HTTPS through a tunnelling proxy taken from the environment (https_proxy):
// the server's own answer decides a transfer, never the proxy's answer to CONNECT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "k7TestHttpTransfer.h"

namespace {

using k7test::DriveDownload;
using k7test::DriveUpload;
using k7test::HttpProbe;

// Sets https_proxy for the life of the object, with nothing that could bypass it; restores the
// environment afterwards.
class ProxyEnvironment {
public:
    // Each variable is saved before it is cleared, and https_proxy is set only after the loop,
    // because the loop clears that name too.
    explicit ProxyEnvironment(const std::string& proxyUrl) {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
            const char* value = std::getenv(name);
            // An empty optional marks a variable that was not set, so the destructor can tell it
            // from one set to an empty string and unset it instead.
            m_Saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        setenv("https_proxy", proxyUrl.c_str(), 1);
    }
    ~ProxyEnvironment() {
        // https_proxy is among the saved names, so this loop also replaces or removes the value
        // the constructor set.
        for (const auto& [name, value] : m_Saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_Saved;
};

class HttpProxy : public k7test::HttpServers {
protected:
    // This static function hides the base class's one of the same name, so the base must be called
    // explicitly to start the shared servers.
    static void SetUpTestSuite() {
        HttpServers::SetUpTestSuite();
        s_Proxy = new k7test::ConnectProxy;
    }
    static void TearDownTestSuite() {
        // Teardown runs in the reverse order of setup: the proxy goes first, then the base's
        // servers.
        delete s_Proxy;
        s_Proxy = nullptr;
        HttpServers::TearDownTestSuite();
    }
    void SetUp() override {
        HttpServers::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so no transfer runs without a
        // working proxy.
        ASSERT_TRUE(s_Proxy->Ok());
        s_Nginx->TrustTestCA();
    }
    // The tunnel to nginx's TLS port, as the proxy logs it.
    static std::string TunnelLine() {
        std::string url = s_Nginx->TlsUrl("");
        return "CONNECT " + url.substr(url.find("://") + 3);
    }
    static inline k7test::ConnectProxy* s_Proxy = nullptr;
    k7test::TempDir m_Dir;
};

TEST_F(HttpProxy, DownloadEndsAsTheServerAnswered) {
    // 3145739 bytes, 11 past a whole number of MiB, so the transfer ends on a partial block.
    std::string bytes = k7test::RandomBytes(3 * 1024 * 1024 + 11, 41);
    k7test::WriteFile(s_Nginx->Root() + "/proxied.bin", bytes);
    // Declared at test scope, so it outlives both probes below and the variables are restored even
    // when an ASSERT returns early.
    ProxyEnvironment proxy(s_Proxy->Url());
    {   // Present: the whole file arrives through the tunnel.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 10000, 65536);
        std::string url = s_Nginx->TlsUrl("/proxied.bin"), local = m_Dir.File("proxied.bin");
        ASSERT_EQ(http.DownStart(url.data(), local.data()), 0);
        ASSERT_EQ(http.SendRequestGet(url.data()), 1) << http.GetLastErrorString();
        EXPECT_EQ(http.getFileSize(), bytes.size());
        EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
        EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(local)), k7test::Md5Hex(bytes));
    }
    {   // Missing: the server's 404 fails the download; the error page is no finished file.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 10000, 65536);
        std::string url = s_Nginx->TlsUrl("/missing.bin"), local = m_Dir.File("missing.bin");
        ASSERT_EQ(http.DownStart(url.data(), local.data()), 0);
        EXPECT_EQ(http.SendRequestGet(url.data()), 0);
        EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
        EXPECT_STREQ(http.GetLastErrorString(), "HTTP status 404");
        EXPECT_EQ(http.GetLastErrorCode(), 404);
        // Driving a download that has already failed must leave it failed, not restart or finish
        // it.
        EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_FAILED);
        EXPECT_TRUE(http.NoHandles());
    }
    // Without this check, the test would also pass if the transfers had gone directly to nginx.
    EXPECT_NE(s_Proxy->Connects().find(TunnelLine()), std::string::npos)
        << "the transfers went through the proxy: " << s_Proxy->Connects();
}

TEST_F(HttpProxy, UploadIsAcceptedOrRefusedByTheServer) {
    std::string bytes = k7test::RandomBytes(2 * 1024 * 1024 + 5, 42);
    std::string local = m_Dir.File("up.bin");
    k7test::WriteFile(local, bytes);
    ProxyEnvironment proxy(s_Proxy->Url());
    {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 10000, 65536);
        std::string url = s_Nginx->TlsUrl("/dav/proxied/up.bin");
        // On success UpStart returns the size of the local file, here 2097157.
        ASSERT_EQ(http.UpStart(url.data(), local.data()), static_cast<int>(bytes.size())) << http.GetLastErrorString();
        EXPECT_EQ(DriveUpload(http), HTTP_STATE_UPLOAD_DONE) << http.GetLastErrorString();
        // The stored file is read from nginx's root on disk, so the check does not rely on a
        // second transfer.
        EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(s_Nginx->Root() + "/dav/proxied/up.bin")), k7test::Md5Hex(bytes));
        http.DisConnect();
    }
    {   // No WebDAV there: nginx's own 405, not the proxy's 200.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 10000, 65536);
        std::string url = s_Nginx->TlsUrl("/static/up.bin");
        // The refusal already shows in UpStart's negative result, so no upload steps are driven.
        EXPECT_EQ(http.UpStart(url.data(), local.data()), -7);
        EXPECT_STREQ(http.GetLastErrorString(), "HTTP status 405");
        http.DisConnect();
    }
    EXPECT_NE(s_Proxy->Connects().find(TunnelLine()), std::string::npos) << s_Proxy->Connects();
}

}  // namespace
