// The platform layer's internet and file calls that the HTTP class stands on: pull streams over
// libcurl against nginx (HTTP, HTTPS, WebDAV PUT) and the Python fixture server, and local files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "k7TestHttp.h"
#include "sys/os/k7sysError.h"
#include "sys/os/k7sysFile.h"
#include "sys/inet/k7sysHttp.h"

using namespace k7sys;

namespace {

// Closes an internet handle at the end of a scope.
struct Handle {
    // May be null when an open failed, so tests check it before use. Handles declared later are
    // destroyed first, which closes a request before its connection and the connection before its
    // session.
    HINTERNET h;
    explicit Handle(HINTERNET value = nullptr) : h(value) {}
    ~Handle() {
        if (h)
            InternetCloseHandle(h);
    }
    // A copy would close the same handle a second time at the end of its own scope.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Lets a Handle be passed straight to the calls that take an HINTERNET. Ownership stays with
    // the Handle.
    operator HINTERNET() const { return h; }
};

HINTERNET OpenSession() { return InternetOpenA("k7-layer-test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0); }

// Reads a request to its end with InternetReadFile in pieces of at most chunk bytes.
bool ReadAll(HINTERNET request, std::string* out, DWORD chunk = 65536) {
    std::string buffer(chunk, '\0');
    for (;;) {
        DWORD n = 0;
        // A failed read returns at once and leaves in out what came before it, so a caller can
        // check both the error and the partial body. The end of the body is different: the call
        // succeeds with 0 bytes.
        if (!InternetReadFile(request, buffer.data(), chunk, &n))
            return false;
        if (n == 0)
            return true;
        EXPECT_LE(n, chunk);
        out->append(buffer.data(), n);
    }
}

// The number flag makes the query fill a DWORD instead of text. If the query fails, the test is
// marked as failed and the result stays 0, which matches no real status.
DWORD Status(HINTERNET request) {
    DWORD status = 0, length = sizeof(status);
    EXPECT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr));
    return status;
}

class HttpLayer : public ::testing::Test {
protected:
    // libcurl takes proxies from these variables, and a proxy set on the machine would send the
    // loopback requests somewhere else. Suites that define their own SetUpTestSuite hide this one
    // and have to call it themselves.
    static void SetUpTestSuite() { unsetenv("http_proxy"), unsetenv("https_proxy"), unsetenv("all_proxy"); }
};

// --- local files ---------------------------------------------------------------------------------

TEST_F(HttpLayer, FileWriteReadInformationAndDelete) {
    k7test::TempDir dir;
    std::string path = dir.File("a.bin");
    std::string bytes = k7test::RandomBytes(100000, 1);

    HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    EXPECT_EQ(done, bytes.size());
    BY_HANDLE_FILE_INFORMATION info{};
    // The size is asked for while the file is still open, so what was written must already be
    // counted before the handle is closed.
    ASSERT_TRUE(GetFileInformationByHandle(out, &info));
    EXPECT_EQ(info.nFileSizeLow, bytes.size());
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_FALSE(ReadFile(out, &done, 4, &done, nullptr)) << "opened for writing only";
    ASSERT_TRUE(CloseHandle(out));

    HANDLE in = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    std::string back(bytes.size() + 10, '\0');
    DWORD got = 0, total = 0;
    while (ReadFile(in, back.data() + total, 30000, &got, nullptr) && got > 0)
        total += got;
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(back.substr(0, total), bytes);
    // Reading at the end of the file succeeds with a count of 0. A loop that looked at the return
    // value alone would not stop.
    ASSERT_TRUE(ReadFile(in, back.data(), 10, &got, nullptr));
    EXPECT_EQ(got, 0u) << "end of file reads nothing";
    CloseHandle(in);

    // CREATE_ALWAYS empties an existing file.
    HANDLE again = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Nothing is written through this handle, so the size of 0 below comes from the opening
    // itself.
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(again, &info));
    EXPECT_EQ(info.nFileSizeLow, 0u);
    CloseHandle(again);

    EXPECT_TRUE(DeleteFileA(path.c_str()));
    // The second delete of the same path has nothing left to remove and has to say so in the last
    // error.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA(dir.Path().c_str())) << "a folder is no file";
}

TEST_F(HttpLayer, FileDispositionsAndErrors) {
    k7test::TempDir dir;
    std::string existing = dir.File("existing");
    k7test::WriteFile(existing, "abc");
    // error is looked at only where opens is false; the rows that open carry 0 there. A missing
    // file and a missing folder on the way to it have different codes, and a folder opened as a
    // file is denied.
    struct Case {
        std::string path;
        DWORD access, disposition;
        bool opens;
        DWORD error;
    } cases[] = {
        {existing, GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS},
        {dir.File("new1"), GENERIC_WRITE, CREATE_NEW, true, 0},
        {dir.File("missing"), GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {dir.File("no/such/dir/file"), GENERIC_WRITE, CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
        {existing, GENERIC_READ, OPEN_ALWAYS, true, 0},
        {dir.File("new2"), GENERIC_READ, OPEN_ALWAYS, true, 0},
        {dir.Path(), GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED},
        {existing, GENERIC_READ, 99, false, ERROR_INVALID_PARAMETER},
    };
    // The rows run in order on one folder, and several use the same existing file. None of them
    // may empty it, which the check after the loop confirms.
    for (const Case& c : cases) {
        HANDLE h = CreateFileA(c.path.c_str(), c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.path << " disposition " << c.disposition;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        else
            EXPECT_EQ(GetLastError(), c.error) << c.path << " disposition " << c.disposition;
    }
    EXPECT_EQ(k7test::ReadFile(existing), "abc") << "OPEN_ALWAYS keeps the contents";
}

TEST_F(HttpLayer, ReadOnlyAttributeMakesACreatedFileReadOnly) {
    k7test::TempDir dir;
    std::string path = dir.File("ro");
    // The file does not exist yet, so OPEN_ALWAYS creates it even though the access asked for is
    // reading. The attribute takes effect at that creation.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 0u);
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Asks the file system directly, past the layer: the read-only attribute becomes mode 0444,
    // with no write bit for owner, group or others.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// --- plain calls ---------------------------------------------------------------------------------

TEST_F(HttpLayer, OptionsAttemptConnectAndConnectedState) {
    Handle session(OpenSession());
    ASSERT_TRUE(session.h);
    DWORD value = 5000;
    EXPECT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 4));
    EXPECT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, 4));
    // The option number is unknown while the length is right; the call with length 2 is the
    // reverse. Each mistake has its own code.
    EXPECT_FALSE(InternetSetOptionA(session, 9999, &value, 4));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
    EXPECT_FALSE(InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 2));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);

    // Succeeds whether or not anything listens on port 80: the handle only records where requests
    // will go.
    Handle connection(InternetConnectA(session, "127.0.0.1", 80, "", "", INTERNET_SERVICE_HTTP, 0, 0));
    ASSERT_TRUE(connection.h);
    value = 40;
    EXPECT_TRUE(InternetSetOptionA(connection, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &value, 4));
    EXPECT_FALSE(InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT, &value, 4));

    EXPECT_EQ(InternetAttemptConnect(0), ERROR_SUCCESS);
    // Filled with a value that matches neither answer, so the check below fails if the call leaves
    // flags unwritten, also when the machine is offline.
    DWORD flags = 0xFFFF;
    BOOL connected = InternetGetConnectedState(&flags, 0);
    EXPECT_EQ(flags, connected ? INTERNET_CONNECTION_LAN : INTERNET_CONNECTION_OFFLINE);
}

TEST_F(HttpLayer, BadUrlsAndRefusedConnections) {
    Handle session(OpenSession());
    // The first three URLs are refused for their form, with an unknown scheme told apart from a
    // URL that cannot be parsed. The last is well formed and fails only when the connection is
    // tried.
    struct Case {
        std::string url;
        DWORD error;
    } cases[] = {
        {"ftp://127.0.0.1/x", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http://", ERROR_INTERNET_INVALID_URL},
        {"not a url", ERROR_INTERNET_INVALID_URL},
        {"http://127.0.0.1:" + std::to_string(k7test::FreeLoopbackPort()) + "/", ERROR_INTERNET_CANNOT_CONNECT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InternetOpenUrlA(session, c.url.c_str(), nullptr, 0, 0, 0), nullptr) << c.url;
        EXPECT_EQ(GetLastError(), c.error) << c.url;
    }
    EXPECT_EQ(InternetConnectA(session, "", 80, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
    // The session is passed where a connection belongs, so there is no host the request could go
    // to.
    EXPECT_EQ(HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr)
        << "a request needs a connection";
}

// --- nginx ---------------------------------------------------------------------------------------

class HttpLayerNginx : public HttpLayer {
protected:
    static void SetUpTestSuite() {
        // This function hides the one in the base class, so the proxy variables are cleared by
        // calling it here.
        HttpLayer::SetUpTestSuite();
        s_Nginx = new k7test::NginxServer;
    }
    static void TearDownTestSuite() {
        delete s_Nginx;
        s_Nginx = nullptr;
        // The choice of trusted CAs is not tied to a server object and would outlive this suite,
        // so the default is put back for the tests that follow.
        k7test::NginxServer::TrustDefaultCAs();
    }
    void SetUp() override { ASSERT_TRUE(s_Nginx->Ok()) << s_Nginx->ErrorLog(); }
    static k7test::NginxServer* s_Nginx;
};
k7test::NginxServer* HttpLayerNginx::s_Nginx = nullptr;

TEST_F(HttpLayerNginx, LargeFileOverHttpArrivesWhole) {
    // The size is 25165947 bytes. The extra 123 keep it from being a multiple of a round buffer
    // size, so the last piece is a partial one.
    std::string bytes = k7test::RandomBytes(24 * 1024 * 1024 + 123, 7);
    k7test::WriteFile(s_Nginx->Root() + "/big.bin", bytes);
    Handle session(OpenSession());
    Handle request(InternetOpenUrlA(session, s_Nginx->Url("/big.bin").c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h) << GetLastError();
    EXPECT_EQ(Status(request), 200u);
    DWORD size = 0, length = sizeof(size);
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &size, &length, nullptr));
    EXPECT_EQ(size, bytes.size());
    char text[32];
    length = sizeof(text);
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &length, nullptr));
    EXPECT_EQ(std::string(text), std::to_string(bytes.size()));
    EXPECT_EQ(length, std::to_string(bytes.size()).size());
    // The number has 8 digits, so 2 bytes cannot hold it. The failed call sets length to 9, the
    // digits plus the terminator, while the successful call above reported 8 without it. A caller
    // can thus allocate the reported size and ask again.
    length = 2;
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, std::to_string(bytes.size()).size() + 1);

    std::string got;
    // Reads of 1023 bytes do not line up with how the data arrives, so bytes must be carried over
    // between calls without loss or repetition.
    ASSERT_TRUE(ReadAll(request, &got, 1023));
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_EQ(k7test::Md5Hex(got), k7test::Md5Hex(bytes));
}

TEST_F(HttpLayerNginx, ReceiveBufferIsBoundedWhileTheReaderWaits) {
    std::string bytes = k7test::RandomBytes(16 * 1024 * 1024, 8);
    k7test::WriteFile(s_Nginx->Root() + "/bounded.bin", bytes);
    Handle session(OpenSession());
    Handle request(InternetOpenUrlA(session, s_Nginx->Url("/bounded.bin").c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h);
    // Drive the transfer without reading: what is held stops growing far below the body's size.
    DWORD available = 0, most = 0;
    // Nothing is taken out between the queries, so whatever the layer holds can only pile up. The
    // largest amount seen must stay within 1 MiB of the 16 MiB body.
    for (int i = 0; i < 400; ++i) {
        if (InternetQueryDataAvailable(request, &available, 0, 0))
            most = std::max(most, available);
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, 1024u * 1024u);
    std::string got;
    // The transfer had stopped for lack of room. Reading has to set it going again, and the digest
    // shows that nothing was lost at the pause.
    ASSERT_TRUE(ReadAll(request, &got));
    EXPECT_EQ(k7test::Md5Hex(got), k7test::Md5Hex(bytes));
    EXPECT_TRUE(InternetQueryDataAvailable(request, &available, 0, 0));
    EXPECT_EQ(available, 0u) << "the end of the body is TRUE with nothing available";
}

TEST_F(HttpLayerNginx, HttpsVerifiesTheServerAgainstTheTrustedCA) {
    std::string bytes = k7test::RandomBytes(3 * 1024 * 1024, 9);
    k7test::WriteFile(s_Nginx->Root() + "/tls.bin", bytes);
    std::string url = s_Nginx->TlsUrl("/tls.bin");

    // A test run earlier may have left the test CA trusted, and the refusal below would then not
    // happen.
    k7test::NginxServer::TrustDefaultCAs();
    Handle session(OpenSession());
    EXPECT_EQ(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0), nullptr) << "unknown CA must be refused";
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);

    s_Nginx->TrustTestCA();
    // The session is the one whose first attempt was refused, so the change of CA has to take
    // effect for handles that are already open.
    Handle request(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h) << GetLastError();
    std::string got;
    ASSERT_TRUE(ReadAll(request, &got));
    EXPECT_EQ(k7test::Md5Hex(got), k7test::Md5Hex(bytes));

    // The same server by a name its certificate does not carry.
    std::string wrongName = url;
    // Both names are 9 characters long and lead to the same machine. The CA is trusted at this
    // point, so the name is what makes the difference.
    wrongName.replace(wrongName.find("localhost"), 9, "127.0.0.2");
    EXPECT_EQ(InternetOpenUrlA(session, wrongName.c_str(), nullptr, 0, 0, 0), nullptr);
}

TEST_F(HttpLayerNginx, StreamingPutThroughWebDav) {
    std::string bytes = k7test::RandomBytes(5 * 1024 * 1024 + 17, 10);
    Handle session(OpenSession());
    std::string base = s_Nginx->Url("");
    // Takes the digits after the last colon of the base URL, since InternetConnectA wants host and
    // port separately.
    int port = std::atoi(base.substr(base.rfind(':') + 1).c_str());
    Handle connection(InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(port), "", "",
                                       INTERNET_SERVICE_HTTP, 0, 0));
    ASSERT_TRUE(connection.h);
    Handle request(HttpOpenRequestA(connection, "PUT", "/dav/sub/put.bin", nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(request.h);
    // Without a body the send only starts the PUT. The bytes follow through InternetWriteFile, and
    // HttpEndRequestA marks their end.
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
    size_t sent = 0;
    while (sent < bytes.size()) {
        DWORD room = 0;
        ASSERT_TRUE(InternetQueryDataAvailable(request, &room, 0, 0)) << GetLastError();
        // Writes no more than there is room for, than is left, or than 100000 bytes. With no room
        // n is 0, the write does nothing, and the loop asks again.
        DWORD n = static_cast<DWORD>(std::min<size_t>({room, bytes.size() - sent, 100000}));
        DWORD written = 0;
        ASSERT_TRUE(InternetWriteFile(request, bytes.data() + sent, n, &written));
        EXPECT_EQ(written, n);
        sent += written;
    }
    // The server can answer only once the body has ended, so the status and the stored file are
    // checked after this call.
    ASSERT_TRUE(HttpEndRequestA(request, nullptr, 0, 0)) << GetLastError();
    EXPECT_EQ(Status(request), 201u);
    EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(s_Nginx->Root() + "/dav/sub/put.bin")), k7test::Md5Hex(bytes));
    DWORD written = 0;
    EXPECT_FALSE(InternetWriteFile(request, "x", 1, &written)) << "the body has ended";
}

TEST_F(HttpLayerNginx, PutWithAWholeBodyAndPutRefusedBeforeTheBody) {
    Handle session(OpenSession());
    std::string base = s_Nginx->Url("");
    auto port = static_cast<INTERNET_PORT>(std::atoi(base.substr(base.rfind(':') + 1).c_str()));
    Handle connection(InternetConnectA(session, "127.0.0.1", port, "", "", INTERNET_SERVICE_HTTP, 0, 0));
    // The path has no leading slash and must still arrive as /dav/whole.txt. The body is handed
    // over whole here, so the request is complete after the send, without write or end calls.
    Handle whole(HttpOpenRequestA(connection, "PUT", "dav/whole.txt", nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(HttpSendRequestA(whole, nullptr, 0, "hello", 5));
    EXPECT_EQ(Status(whole), 201u);
    EXPECT_EQ(k7test::ReadFile(s_Nginx->Root() + "/dav/whole.txt"), "hello");

    // Outside the WebDAV locations nginx answers 405 at once: the stream cannot start.
    Handle refused(HttpOpenRequestA(connection, "PUT", "/static.bin", nullptr, nullptr, nullptr, 0, 0));
    EXPECT_FALSE(HttpSendRequestA(refused, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
    // The failed send still keeps the server's answer, so a caller can learn why the stream was
    // turned down.
    EXPECT_EQ(Status(refused), 405u);
}

// --- fixture server ------------------------------------------------------------------------------

class HttpLayerFixture : public HttpLayer {
protected:
    static void SetUpTestSuite() {
        HttpLayer::SetUpTestSuite();
        s_Server = new k7test::FixtureServer;
    }
    static void TearDownTestSuite() {
        delete s_Server;
        s_Server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_Server->Ok()); }
    // The returned handle belongs to the caller, and the tests wrap it in a Handle.
    HINTERNET Connect(HINTERNET session) {
        return InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(s_Server->Port()), "", "",
                                INTERNET_SERVICE_HTTP, 0, 0);
    }
    static k7test::FixtureServer* s_Server;
};
k7test::FixtureServer* HttpLayerFixture::s_Server = nullptr;

TEST_F(HttpLayerFixture, PostSendsHeadersAndBodyExactly) {
    Handle session(OpenSession());
    Handle connection(Connect(session));
    // The list of accepted types has no count, so the null entry marks its end.
    const char* accept[] = {"*/*", nullptr};
    Handle request(HttpOpenRequestA(connection, "POST", "/echo", nullptr, "", accept, 0, 0));
    ASSERT_TRUE(request.h);
    const char* headers = "Content-Type: application/x-www-form-urlencoded\r\n";
    std::string body = "a=1&b=x%20y&c=";
    // 49 is the length of the header line: 14 characters for "Content-Type: ", 33 for the type,
    // and 2 for the line end. It has to be changed together with the text.
    ASSERT_TRUE(HttpSendRequestA(request, headers, 49, body.data(), static_cast<DWORD>(body.size())));
    EXPECT_EQ(Status(request), 200u);
    std::string got;
    ASSERT_TRUE(ReadAll(request, &got));
    EXPECT_EQ(got.rfind("POST /echo HTTP/1.1\n", 0), 0u) << got;
    EXPECT_NE(got.find("\nContent-Type: application/x-www-form-urlencoded\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nUser-Agent: k7-layer-test\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nContent-Length: 14\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nAccept: */*\n"), std::string::npos) << got;
    // The body comes back with its %20 and the empty last value untouched. Its 14 characters are
    // also the Content-Length checked above.
    EXPECT_EQ(got.substr(got.size() - body.size()), body);
    EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << "a request is sent once";
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
}

TEST_F(HttpLayerFixture, ChunkedBodyHasNoLengthAndEndsCleanly) {
    Handle session(OpenSession());
    Handle request(InternetOpenUrlA(session, s_Server->Url("/chunked?n=300000").c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h);
    DWORD size = 0, length = sizeof(size);
    // A chunked answer announces no length, so the query has to fail rather than report 0, which
    // would look like an empty body.
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &size, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    std::string got;
    ASSERT_TRUE(ReadAll(request, &got, 5000));
    // The chunk framing must be gone from what the reader gets, leaving just the 300000 bytes of
    // the pattern.
    EXPECT_EQ(got, k7test::PatternBytes(300000));
}

TEST_F(HttpLayerFixture, ErrorStatusIsAnAnswerNotAFailure) {
    Handle session(OpenSession());
    // Opening succeeds for both codes, so a caller has to ask for the status to tell an error page
    // from the file it wanted.
    for (DWORD code : {404u, 500u}) {
        Handle request(InternetOpenUrlA(session, s_Server->Url("/status/" + std::to_string(code)).c_str(), nullptr, 0,
                                        0, 0));
        ASSERT_TRUE(request.h);
        EXPECT_EQ(Status(request), code);
        char text[16];
        DWORD length = sizeof(text);
        ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
        EXPECT_EQ(std::string(text), std::to_string(code));
        std::string got;
        ASSERT_TRUE(ReadAll(request, &got));
        EXPECT_EQ(got, "status " + std::to_string(code) + "\n");
    }
}

// A redirect is followed only where it names a target; one without is the final answer, and a
// redirect that cannot end fails with a code.
TEST_F(HttpLayerFixture, RedirectsWithAndWithoutATarget) {
    Handle session(OpenSession());
    // The status tells whether a redirect was followed. The last path decodes to the target
    // /text?n=5, whose five letters arrive with 200, while the other two keep their 302 and its
    // body.
    struct Case {
        std::string path;
        DWORD status;
        std::string body;
    } answers[] = {
        {"/redirect", 302, "moved on\n"},
        {"/redirect?to=%20%20", 302, "moved on\n"},  // only blanks: no target either
        {"/redirect?to=/text%3Fn%3D5", 200, "abcde"},
    };
    for (const Case& c : answers) {
        Handle request(InternetOpenUrlA(session, s_Server->Url(c.path).c_str(), nullptr, 0, 0, 0));
        ASSERT_TRUE(request.h) << c.path << " failed with " << GetLastError();
        EXPECT_EQ(Status(request), c.status) << c.path;
        std::string got;
        ASSERT_TRUE(ReadAll(request, &got));
        EXPECT_EQ(got, c.body) << c.path;
    }
    // Clears the last error, so the code checked below must come from this call and not from an
    // earlier one.
    SetLastError(0);
    EXPECT_EQ(InternetOpenUrlA(session, s_Server->Url("/loop").c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

TEST_F(HttpLayerFixture, QueryDoesNotWaitForAStalledBody) {
    Handle session(OpenSession());
    Handle request(InternetOpenUrlA(session, s_Server->Url("/stall/layer?n=100000&part=1000").c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h);
    DWORD available = 0;
    // The first bytes may still be on their way after the open returns, so the query is repeated
    // until it reports some.
    ASSERT_TRUE(k7test::WaitUntil([&] { return InternetQueryDataAvailable(request, &available, 0, 0) != 0; }));
    EXPECT_EQ(available, 1000u);
    std::string got;
    std::string buffer(available, '\0');
    DWORD n = 0;
    ASSERT_TRUE(InternetReadFile(request, buffer.data(), available, &n));
    EXPECT_EQ(n, 1000u);
    // The server says nothing more: every query comes back at once, pending, with nothing.
    for (int i = 0; i < 50; ++i) {
        // Set to a value that cannot be right, to show that the call writes 0 even when it returns
        // FALSE. The pending code sets this apart from the end of the body, which is TRUE with 0.
        available = 99;
        EXPECT_FALSE(InternetQueryDataAvailable(request, &available, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(available, 0u);
    }
}

TEST_F(HttpLayerFixture, ReadGivesUpAfterTheReceiveTimeout) {
    Handle session(OpenSession());
    DWORD timeout = 300;
    // Set on the session before the open, and the request opened from it has to follow it.
    ASSERT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, 4));
    Handle request(InternetOpenUrlA(session, s_Server->Url("/stall/timeout?n=5000&part=10").c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h);
    char buffer[100];
    DWORD n = 0;
    // Asks for 100 bytes and gets the 10 that are there. A short read is no sign of the end, as
    // the timeout on the next read shows.
    ASSERT_TRUE(InternetReadFile(request, buffer, sizeof(buffer), &n));
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(InternetReadFile(request, buffer, sizeof(buffer), &n));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(n, 0u);
}

TEST_F(HttpLayerFixture, OpenGivesUpWhenNoAnswerComes) {
    Handle session(OpenSession());
    DWORD timeout = 200;
    ASSERT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, 4));
    // The server accepts and says nothing, so the wait for the headers must be limited as well as
    // the wait for the body.
    EXPECT_EQ(InternetOpenUrlA(session, s_Server->Url("/silent").c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);

    Handle connection(Connect(session));
    // Here the limit is set on the connection, and a request made from it fails in the send
    // instead of in the open.
    ASSERT_TRUE(InternetSetOptionA(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, 4));
    Handle request(HttpOpenRequestA(connection, "GET", "/silent", nullptr, nullptr, nullptr, 0, 0));
    EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    char buffer[16];
    DWORD n = 0;
    EXPECT_FALSE(InternetReadFile(request, buffer, sizeof(buffer), &n)) << "the request stays failed";
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(HttpLayerFixture, ResetMidBodyIsAnError) {
    Handle session(OpenSession());
    Handle request(InternetOpenUrlA(session, s_Server->Url("/reset?n=100000&part=3000").c_str(), nullptr, 0, 0, 0));
    ASSERT_TRUE(request.h);
    std::string got;
    EXPECT_FALSE(ReadAll(request, &got));
    DWORD error = GetLastError();
    // Whether the break is seen as a reset or as an early close may vary from run to run, so
    // either code is accepted. The 3000 bytes before it are delivered in both cases.
    EXPECT_TRUE(error == ERROR_INTERNET_CONNECTION_RESET || error == ERROR_INTERNET_CONNECTION_ABORTED) << error;
    EXPECT_EQ(got, k7test::PatternBytes(3000));
    DWORD available = 0;
    EXPECT_FALSE(InternetQueryDataAvailable(request, &available, 0, 0));
    // The error stays with the request: a later query repeats it and does not report a normal end.
    EXPECT_EQ(GetLastError(), error);
}

TEST_F(HttpLayerFixture, StreamingPutRefusedAtExpectAndFailedAfterTheBody) {
    Handle session(OpenSession());
    Handle connection(Connect(session));
    Handle refused(HttpOpenRequestA(connection, "PUT", "/refuse", nullptr, nullptr, nullptr, 0, 0));
    // The server answers 403 before any body is sent, so the stream does not start, yet the status
    // can still be read.
    EXPECT_FALSE(HttpSendRequestA(refused, nullptr, 0, nullptr, 0));
    EXPECT_EQ(Status(refused), 403u);

    Handle failing(HttpOpenRequestA(connection, "PUT", "/fail", nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(HttpSendRequestA(failing, nullptr, 0, nullptr, 0));
    DWORD written = 0;
    ASSERT_TRUE(InternetWriteFile(failing, "abcdef", 6, &written));
    // Ending the request succeeds although the server answers 500, because an answer did arrive.
    // Whether the upload worked is known only from the status.
    ASSERT_TRUE(HttpEndRequestA(failing, nullptr, 0, 0));
    EXPECT_EQ(Status(failing), 500u);

    Handle sink(HttpOpenRequestA(connection, "PUT", "/sink/layer", nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(HttpSendRequestA(sink, nullptr, 0, nullptr, 0));
    std::string bytes = k7test::RandomBytes(700000, 3);
    // The 700000 bytes go in with one call, without asking for room first, in contrast to the loop
    // used for the WebDAV upload.
    ASSERT_TRUE(InternetWriteFile(sink, bytes.data(), static_cast<DWORD>(bytes.size()), &written));
    EXPECT_EQ(written, bytes.size()) << "a write larger than the buffer waits for room";
    ASSERT_TRUE(InternetWriteFile(sink, bytes.data(), 0, &written)) << "an empty write is no end";
    ASSERT_TRUE(HttpEndRequestA(sink, nullptr, 0, 0));
    EXPECT_EQ(Status(sink), 201u);
    Handle check(InternetOpenUrlA(session, s_Server->Url("/sunk/layer").c_str(), nullptr, 0, 0, 0));
    std::string got;
    ASSERT_TRUE(ReadAll(check, &got));
    // The server reports the size and digest of what it stored, so the text starts with "700000 "
    // and the upload is checked without fetching it back.
    EXPECT_EQ(got, std::to_string(bytes.size()) + " " + k7test::Md5Hex(bytes));
}

}  // namespace
