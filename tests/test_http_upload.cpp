// k7NetworkHTTP uploads by PUT, one chunk per UpFile step: whole files into nginx's WebDAV over
// HTTP and HTTPS, the empty file, and uploads the server refuses or that cannot start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "k7TestHttpTransfer.h"

namespace {

using k7test::DriveUpload;
using k7test::HttpProbe;

class HttpUpload : public k7test::HttpServers {
protected:
    static int Start(k7NetworkHTTP& http, const std::string& url, const std::string& local) {
        std::string u = url, l = local;
        return http.UpStart(u.data(), l.data());
    }
    k7test::TempDir m_Dir;
};

TEST_F(HttpUpload, LargeFileIntoWebDavArrivesWhole) {
    std::string bytes = k7test::RandomBytes(24 * 1024 * 1024 + 77, 31);
    std::string local = m_Dir.File("up.bin");
    k7test::WriteFile(local, bytes);
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 65536);
    ASSERT_EQ(Start(http, s_Nginx->Url("/dav/new/dir/up.bin"), local), static_cast<int>(bytes.size()));
    EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOADING);
    EXPECT_EQ(http.getFileSize(), bytes.size());
    EXPECT_EQ(DriveUpload(http), HTTP_STATE_UPLOAD_DONE);
    EXPECT_EQ(http.m_nSentSize, bytes.size());
    EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(s_Nginx->Root() + "/dav/new/dir/up.bin")), k7test::Md5Hex(bytes));
    EXPECT_EQ(http.m_hRequest, nullptr);
    EXPECT_EQ(http.m_hInternet, nullptr);
    EXPECT_EQ(http.m_hFile, nullptr);
    EXPECT_NE(http.m_hConnect, nullptr) << "the connection stays until DisConnect";
    EXPECT_EQ(http.UpFile(), HTTP_STATE_UPLOAD_DONE);
    http.DisConnect();
    EXPECT_TRUE(http.NoHandles());
}

TEST_F(HttpUpload, OverHttpsInAnyCaseWithTheTestCA) {
    std::string bytes = k7test::RandomBytes(4 * 1024 * 1024 + 3, 32);
    std::string local = m_Dir.File("tls.bin");
    k7test::WriteFile(local, bytes);
    s_Nginx->TrustTestCA();
    for (const char* scheme : {"https", "HTTPS"}) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 16384);
        std::string url = scheme + s_Nginx->TlsUrl("/dav/" + std::string(scheme) + ".bin").substr(5);
        ASSERT_EQ(Start(http, url, local), static_cast<int>(bytes.size())) << url << ": " << http.GetLastErrorString();
        EXPECT_EQ(DriveUpload(http), HTTP_STATE_UPLOAD_DONE) << url;
        EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(s_Nginx->Root() + "/dav/" + scheme + ".bin")), k7test::Md5Hex(bytes));
        http.DisConnect();
    }
}

TEST_F(HttpUpload, MissingLocalFileFailsBeforeAnythingIsSent) {
    k7test::WriteFile(s_Nginx->Root() + "/dav/kept.bin", "the server's copy");
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 4096);
    std::string local = m_Dir.File("absent.bin");
    EXPECT_EQ(Start(http, s_Nginx->Url("/dav/kept.bin"), local), -3);
    EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED);
    EXPECT_STREQ(http.GetLastErrorString(), "Cannot open local file");
    EXPECT_EQ(http.GetLastErrorCode(), 2) << "file not found";
    EXPECT_TRUE(http.NoHandles());
    EXPECT_FALSE(std::filesystem::exists(local)) << "the local disk is untouched";
    EXPECT_EQ(k7test::ReadFile(s_Nginx->Root() + "/dav/kept.bin"), "the server's copy");
    EXPECT_EQ(http.UpFile(), HTTP_STATE_UPLOAD_FAILED);
}

TEST_F(HttpUpload, EmptyFileIsSentAsSuch) {
    std::string local = m_Dir.File("empty.bin");
    k7test::WriteFile(local, "");
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 4096);
    EXPECT_EQ(Start(http, s_Nginx->Url("/dav/empty.bin"), local), 0);
    EXPECT_EQ(http.UpFile(), HTTP_STATE_UPLOAD_DONE) << "the first step that sends nothing finishes";
    EXPECT_TRUE(std::filesystem::exists(s_Nginx->Root() + "/dav/empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(s_Nginx->Root() + "/dav/empty.bin"), 0u);
    http.DisConnect();
}

TEST_F(HttpUpload, StartWhileUploadingIsRefused) {
    std::string local = m_Dir.File("twice.bin");
    k7test::WriteFile(local, k7test::RandomBytes(1024 * 1024, 33));
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 4096);
    ASSERT_GT(Start(http, s_Nginx->Url("/dav/twice.bin"), local), 0);
    EXPECT_EQ(Start(http, s_Nginx->Url("/dav/other.bin"), local), -7);
    EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOADING);
    EXPECT_EQ(DriveUpload(http), HTTP_STATE_UPLOAD_DONE);
    EXPECT_FALSE(std::filesystem::exists(s_Nginx->Root() + "/dav/other.bin"));
    http.DisConnect();
}

TEST_F(HttpUpload, RefusedBeforeTheBodyFailsAtStart) {
    std::string local = m_Dir.File("refused.bin");
    k7test::WriteFile(local, "data");
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {s_Nginx->Url("/static/refused.bin"), 405},  // no WebDAV there
        {s_Fixture->Url("/refuse"), 403},
    };
    for (const Case& c : cases) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 4096);
        EXPECT_EQ(Start(http, c.url, local), -7) << c.url;
        EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED);
        EXPECT_EQ(std::string(http.GetLastErrorString()), "HTTP status " + std::to_string(c.status));
        EXPECT_EQ(http.GetLastErrorCode(), c.status);
        EXPECT_NE(http.m_hRequest, nullptr) << "the handles stay open";
        EXPECT_NE(http.m_hConnect, nullptr);
        EXPECT_NE(http.m_hInternet, nullptr);
        http.Cancel();
        EXPECT_NE(http.m_hRequest, nullptr) << "Cancel in the failed state closes none of them";
        http.DisConnect();
        EXPECT_TRUE(http.NoHandles());
    }
}

TEST_F(HttpUpload, RefusedAfterTheBodyIsNotDone) {
    std::string local = m_Dir.File("body.bin");
    k7test::WriteFile(local, k7test::RandomBytes(200000, 34));
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {s_Fixture->Url("/fail"), 500},
        {s_Nginx->Url("/davflat/missing/dir/body.bin"), 500},  // nginx makes no folder there
    };
    for (const Case& c : cases) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 16384);
        ASSERT_EQ(Start(http, c.url, local), 200000) << c.url;
        int result = DriveUpload(http);
        EXPECT_EQ(result, -6) << c.url;
        EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED) << c.url;
        EXPECT_EQ(http.GetLastErrorCode(), c.status) << c.url;
        EXPECT_TRUE(http.NoHandles()) << c.url;
        EXPECT_EQ(http.UpFile(), HTTP_STATE_UPLOAD_FAILED);
    }
}

TEST_F(HttpUpload, BodyOverTheServersLimitFails) {
    std::string local = m_Dir.File("big.bin");
    k7test::WriteFile(local, k7test::RandomBytes(4 * 1024 * 1024, 35));
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 16384);
    int started = Start(http, s_Nginx->Url("/tiny/big.bin"), local);
    // nginx answers 413 as soon as it sees too much body: at the start or during the steps.
    int result = started < 0 ? started : DriveUpload(http);
    EXPECT_LT(result, 0);
    EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED);
    EXPECT_FALSE(std::filesystem::exists(s_Nginx->Root() + "/tiny/big.bin"));
    http.DisConnect();
}

TEST_F(HttpUpload, UploadsThatCannotStart) {
    std::string local = m_Dir.File("any.bin");
    k7test::WriteFile(local, "x");
    for (std::string url : {std::string("http:/"), "http://user@" + s_Nginx->Url("/dav/user.bin").substr(7)}) {
        // No host, or user information: the URL is refused, the PUT connection fails.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 4096);
        EXPECT_EQ(Start(http, url, local), -1) << url;
        EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED);
        EXPECT_EQ(http.GetLastErrorCode(), 12005) << url;
        EXPECT_TRUE(http.NoHandles());
    }
    EXPECT_FALSE(std::filesystem::exists(s_Nginx->Root() + "/dav/user.bin"));
    {   // Nobody listens: the request is not sent.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 4096);
        std::string url = "http://127.0.0.1:" + std::to_string(k7test::FreeLoopbackPort()) + "/x.bin";
        EXPECT_EQ(Start(http, url, local), -7);
        EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED);
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot perform http request, The attempt to connect to the server failed.");
        EXPECT_EQ(http.GetLastErrorCode(), 12029);
        http.DisConnect();
    }
    {   // The local path is a folder: the upload cannot go on without its file.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 4096);
        EXPECT_EQ(Start(http, s_Nginx->Url("/dav/folder.bin"), m_Dir.Path()), -3);
        EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOAD_FAILED);
        EXPECT_TRUE(http.NoHandles());
        EXPECT_FALSE(std::filesystem::exists(s_Nginx->Root() + "/dav/folder.bin"));
    }
}

}  // namespace
