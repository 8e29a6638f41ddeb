// k7NetworkHTTP downloads, one chunk per DownFile step: whole files from nginx over HTTP and
// HTTPS, bodies without a length, restarts after stalls, and every way a download fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "k7TestHttpTransfer.h"

// Runs downloads against real local servers and checks the state, error codes, handles and local
// file after each. A host calls DownStart to open the session and local file, then SendRequestGet,
// then DownFile until the state is no longer downloading. The tests follow that order through
// Start and DriveDownload, or step by hand where they watch progress. CreateMethod comes first and
// sets session retries, the wait between them, restarts, the stall tolerance in milliseconds and
// the read buffer size. The hook declared here lets one test make opening a session fail on
// demand.
K7_TEST_FAILING_NOTHROW_NEW

namespace {

using k7test::DriveDownload;
using k7test::HttpProbe;

class HttpDownload : public k7test::HttpServers {
protected:
    static int Start(k7NetworkHTTP& http, const std::string& url, const std::string& local) {
        return k7test::StartDownload(http, url, local);
    }
    k7test::TempDir m_Dir;
};

// Gives -1 for a missing file and 0 for an empty one; the tests rely on that difference.
long FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST_F(HttpDownload, LargeFileOverHttpMatchesByteForByte) {
    // The extra 5 bytes keep the size off a multiple of the 65536-byte buffer: 512 full buffers
    // and a last one of 5 bytes.
    std::string bytes = k7test::RandomBytes(32 * 1024 * 1024 + 5, 21);
    k7test::WriteFile(s_Nginx->Root() + "/large.bin", bytes);
    HttpProbe http;
    http.CreateMethod(3, 100, 3, 10000, 65536);
    std::string local = m_Dir.File("large.bin");
    ASSERT_EQ(Start(http, s_Nginx->Url("/large.bin"), local), 0) << http.GetLastErrorString();
    // This is read before the first DownFile step, so the size can only come from the response
    // headers.
    EXPECT_EQ(http.getFileSize(), bytes.size()) << "the expected size comes from the response";
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
    EXPECT_EQ(http.getRecvSize(), bytes.size());
    EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_DONE);
    EXPECT_TRUE(http.NoHandles());
    // Comparing digests keeps a failure message short; comparing the strings would print
    // megabytes.
    EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(local)), k7test::Md5Hex(bytes));
    EXPECT_EQ(http.DownFile(), HTTP_STATE_DOWNLOAD_DONE) << "a finished download stays finished";
}

TEST_F(HttpDownload, LargeFileOverHttpsWithTheTestCA) {
    std::string bytes = k7test::RandomBytes(24 * 1024 * 1024 + 9, 22);
    k7test::WriteFile(s_Nginx->Root() + "/secure.bin", bytes);
    // The trust setting belongs to the server class and not to one HTTP object, so it is switched
    // back further down, before the untrusted attempt.
    s_Nginx->TrustTestCA();
    HttpProbe http;
    http.CreateMethod(3, 100, 3, 10000, 32768);
    std::string local = m_Dir.File("secure.bin");
    ASSERT_EQ(Start(http, s_Nginx->TlsUrl("/secure.bin"), local), 0) << http.GetLastErrorString();
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
    EXPECT_EQ(k7test::Md5Hex(k7test::ReadFile(local)), k7test::Md5Hex(bytes));

    // Without the CA the server is not trusted: no request, and the download stalls to failure.
    k7test::NginxServer::TrustDefaultCAs();
    HttpProbe untrusted;
    untrusted.CreateMethod(0, 0, 0, 100, 32768);
    // DownStart succeeds because it does not contact the server; the refused certificate shows up
    // only when the request is sent.
    EXPECT_EQ(Start(untrusted, s_Nginx->TlsUrl("/secure.bin"), m_Dir.File("untrusted.bin")), -100);
    EXPECT_STREQ(untrusted.GetLastErrorString(), "Cannot connect to internet");
    // The failed request leaves the object downloading. With no restart allowed, the steps end it
    // after the 100 ms tolerance, with the stall code -4.
    EXPECT_EQ(DriveDownload(untrusted), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(untrusted.GetFileError(), -4);
}

TEST_F(HttpDownload, BodyWithoutLengthEndsWithTheBody) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 5000, 4096);
    std::string local = m_Dir.File("chunked.bin");
    ASSERT_EQ(Start(http, s_Fixture->Url("/chunked?n=500000"), local), 0);
    EXPECT_EQ(http.getFileSize(), 0u) << "no length announced";
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
    // With no announced length, the end of the body counts as success and the received count
    // becomes the file size.
    EXPECT_EQ(http.getFileSize(), 500000u);
    EXPECT_EQ(k7test::ReadFile(local), k7test::PatternBytes(500000));

    HttpProbe empty;
    empty.CreateMethod(0, 0, 0, 5000, 4096);
    // An announced length of 0 also reads as a file size of 0, yet the download must finish and
    // create an empty file.
    ASSERT_EQ(Start(empty, s_Fixture->Url("/bytes?n=0"), m_Dir.File("empty.bin")), 0);
    EXPECT_EQ(DriveDownload(empty), HTTP_STATE_DOWNLOAD_DONE);
    EXPECT_EQ(FileSize(m_Dir.File("empty.bin")), 0);
}

TEST_F(HttpDownload, StalledDownloadRestartsAndSucceedsWhenTheServerRecovers) {
    HttpProbe http;
    http.CreateMethod(0, 0, 3, 300, 8192);
    std::string local = m_Dir.File("stalled.bin");
    // The first two requests stall after 50000 bytes and the third delivers all 300000. Three
    // restarts are allowed, so two leave one spare.
    ASSERT_EQ(Start(http, s_Fixture->Url("/stallfor/recover?n=300000&part=50000&times=2"), local), 0);
    uint32_t previous = 0;
    int restarts = 0;
    int state;
    // The deadline ends the loop if the state never leaves downloading.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        state = http.DownFile();
        // The received count falls only at a restart, for example from 50000 to 0, so comparing it
        // with the previous step counts restarts without looking inside the object.
        if (http.getRecvSize() < previous) {  // a restart: the count starts again
            ++restarts;
            EXPECT_EQ(http.getRecvSize(), 0u);
        }
        if (state == HTTP_STATE_DOWNLOADING) {
            EXPECT_EQ(FileSize(local), -1) << "nothing at the local path before the download is done";
        }
        previous = http.getRecvSize();
    } while (state == HTTP_STATE_DOWNLOADING && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(state, HTTP_STATE_DOWNLOAD_DONE);
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(http.m_nReloadCount, 0) << "a finished download sets the counters back";
    EXPECT_EQ(k7test::ReadFile(local), k7test::PatternBytes(300000));
    // A second object asks the server how many requests it saw, which confirms the restart count
    // from the other side.
    HttpProbe ask;
    ask.CreateMethod(0, 0, 0, 0, 64);
    std::string countUrl = s_Fixture->Url("/count/stallfor/recover");
    ASSERT_EQ(ask.Connect(countUrl.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    ASSERT_EQ(ask.SendRequestGet(countUrl.data()), 1);
    ask.RecvRequest();
    EXPECT_STREQ(ask.GetRequestResult(), "3") << "two stalled requests and the one that finished";
}

TEST_F(HttpDownload, DownloadThatAlwaysStallsFailsAfterItsRestarts) {
    HttpProbe http;
    // Two restarts with a 150 ms tolerance: three attempts stall in turn before the download
    // fails.
    http.CreateMethod(0, 0, 2, 150, 8192);
    std::string local = m_Dir.File("always.bin");
    ASSERT_EQ(Start(http, s_Fixture->Url("/stallfor/always?n=10000&part=100&times=1000"), local), 0);
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(http.GetFileError(), -4);
    EXPECT_TRUE(http.NoHandles());
    HttpProbe ask;
    ask.CreateMethod(0, 0, 0, 0, 64);
    std::string countUrl = s_Fixture->Url("/count/stallfor/always");
    ASSERT_EQ(ask.Connect(countUrl.data(), k7NetworkHTTP::REQUEST_METHOD_GET), 1);
    ASSERT_EQ(ask.SendRequestGet(countUrl.data()), 1);
    ask.RecvRequest();
    EXPECT_STREQ(ask.GetRequestResult(), "3") << "the first request and two restarts";
}

TEST_F(HttpDownload, ServerDownDuringRestartsFailsAfterItsRestarts) {
    HttpProbe http;
    http.CreateMethod(0, 0, 2, 100, 8192);
    // The port was free when asked for, so nothing answers there and the connection fails.
    std::string url = "http://127.0.0.1:" + std::to_string(k7test::FreeLoopbackPort()) + "/gone.bin";
    // A connection failure is not final: the state stays downloading and the steps below use up
    // the two restarts. An error status, in contrast, fails the download at once.
    EXPECT_EQ(Start(http, url, m_Dir.File("gone.bin")), -100);
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(http.GetFileError(), -4);
    EXPECT_STREQ(http.GetLastErrorString(), "Cannot connect to internet");
}

TEST_F(HttpDownload, RestartToASilentServerDoesNotHangTheStep) {
    HttpProbe http;
    // One restart and a 200 ms tolerance: the first request stalls after part of the body, and the
    // second gets no answer at all.
    http.CreateMethod(0, 0, 1, 200, 8192);
    ASSERT_EQ(Start(http, s_Fixture->Url("/thensilent/restart?n=10000&part=100"), m_Dir.File("silent.bin")), 0);
    // The restart's request gets no answer: it gives up after the stall tolerance, not the
    // platform's half-minute default, and the download fails once its restart is used.
    int state = k7test::DriveSteps([&] { return http.DownFile(); }, HTTP_STATE_DOWNLOADING, std::chrono::seconds(20));
    EXPECT_EQ(state, HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(http.GetFileError(), -4);
}

TEST_F(HttpDownload, SlowTrickleFinishesWithoutRestartAndStepsReturnMeanwhile) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 5000, 4096);
    std::string local = m_Dir.File("trickle.bin");
    // 3000 bytes in chunks of 200 make 15 chunks, with gaps of 40 ms, far below the 5000 ms
    // tolerance. No restart is allowed, so a gap wrongly taken for a stall would fail the
    // download.
    ASSERT_EQ(Start(http, s_Fixture->Url("/trickle?n=3000&chunk=200&gap=40"), local), 0);
    int idleSteps = 0;
    uint32_t previous = 0;
    int state;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        state = http.DownFile();
        EXPECT_GE(http.getRecvSize(), previous) << "no restart";
        // A step that returns with the state still downloading and no new bytes did not block
        // until the next chunk.
        if (state == HTTP_STATE_DOWNLOADING && http.getRecvSize() == previous)
            ++idleSteps;
        previous = http.getRecvSize();
    } while (state == HTTP_STATE_DOWNLOADING && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(state, HTTP_STATE_DOWNLOAD_DONE);
    EXPECT_GT(idleSteps, 0) << "steps come back while the server is silent";
    EXPECT_EQ(k7test::ReadFile(local), k7test::PatternBytes(3000));
}

// Every failure keeps a reason: the file error, and a text with a non-zero code.
TEST_F(HttpDownload, FailuresEndInTheFailedStateWithTheirCodes) {
    struct Case {
        std::string name, path;
        int recvTimeoutMs;
        int fileError;
        int code;
    } cases[] = {
        {"nothing arrives", "/stall/fail4?n=100000&part=1000", 200, -4, 12002},
        // A generous wait: on a loaded machine the reset must not be overtaken by a stall.
        {"connection reset", "/reset?n=100000&part=3000", 3000, -5, 12031},
        {"body cut short", "/cut?n=100000&part=3000", 3000, -5, 12030},
        {"nothing at all after the headers", "/stall/fail4b?n=100000&part=0", 200, -4, 12002},
    };
    for (const Case& c : cases) {
        HttpProbe http;
        http.CreateMethod(0, 0, 0, c.recvTimeoutMs, 8192);  // no restart
        std::string local = m_Dir.File("fail.bin");
        // Each case gets its headers, so the start succeeds and the failure comes from the body
        // during the steps.
        ASSERT_EQ(Start(http, s_Fixture->Url(c.path), local), 0) << c.name;
        EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_FAILED) << c.name;
        // The file error gives the broad kind, -4 for a stall and -5 for a broken transfer; the
        // code below separates a reset from a body cut short.
        EXPECT_EQ(http.GetFileError(), c.fileError) << c.name;
        EXPECT_EQ(http.GetLastErrorCode(), c.code) << c.name << ": " << http.GetLastErrorString();
        EXPECT_STRNE(http.GetLastErrorString(), "") << c.name;
        EXPECT_TRUE(http.NoHandles()) << c.name;
        // The failed state is final: a further step starts nothing and reports the same state.
        EXPECT_EQ(http.DownFile(), HTTP_STATE_DOWNLOAD_FAILED) << c.name;
    }
}

TEST_F(HttpDownload, ErrorStatusFailsTheDownload) {
    for (int code : {404, 500}) {
        HttpProbe http;
        // Three restarts are allowed, but an error status must not use them: the state is already
        // failed when Start returns.
        http.CreateMethod(3, 100, 3, 1000, 8192);
        std::string url = s_Fixture->Url("/status/" + std::to_string(code));
        EXPECT_EQ(Start(http, url, m_Dir.File("status.bin")), -100);
        EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
        EXPECT_EQ(http.GetFileError(), -5);
        EXPECT_EQ(std::string(http.GetLastErrorString()), "HTTP status " + std::to_string(code));
        // For an error status the code is the HTTP status itself, 404 or 500.
        EXPECT_EQ(http.GetLastErrorCode(), code);
        EXPECT_TRUE(http.NoHandles());
        EXPECT_EQ(http.DownFile(), HTTP_STATE_DOWNLOAD_FAILED);
    }
    {   // A redirect without a target is the server's last word: its status fails the download.
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 1000, 8192);
        EXPECT_EQ(Start(http, s_Fixture->Url("/redirect"), m_Dir.File("moved.bin")), -100);
        EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
        EXPECT_STREQ(http.GetLastErrorString(), "HTTP status 302");
        EXPECT_EQ(http.GetLastErrorCode(), 302);
    }
    // The same check against nginx, whose 404 comes from a real missing file.
    HttpProbe missing;
    missing.CreateMethod(3, 100, 3, 1000, 8192);
    EXPECT_EQ(Start(missing, s_Nginx->Url("/no-such-file"), m_Dir.File("missing.bin")), -100);
    EXPECT_EQ(missing.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(missing.GetLastErrorCode(), 404);
}

TEST_F(HttpDownload, WriteErrorFailsWithItsCode) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 8192);
    // On Linux /dev/full opens normally but refuses writes as if the disk were full, so the start
    // succeeds and the failure comes while the data is stored.
    ASSERT_EQ(Start(http, s_Fixture->Url("/bytes?n=100000"), "/dev/full"), 0);
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(http.GetFileError(), -6);
    EXPECT_EQ(http.GetLastErrorCode(), 112) << http.GetLastErrorString();  // the disk is full
    EXPECT_STRNE(http.GetLastErrorString(), "");
    EXPECT_EQ(http.m_hFile, nullptr) << "the local file is closed";
    EXPECT_TRUE(http.NoHandles());
}

TEST_F(HttpDownload, LocalFileNotCreated) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 1000, 8192);
    // The parent directories do not exist, so the local file cannot be created.
    std::string url = s_Fixture->Url("/bytes?n=10"), local = m_Dir.File("no/such/dir/f.bin");
    EXPECT_EQ(http.DownStart(url.data(), local.data()), -3);
    EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(http.m_hFile, nullptr);
    // DownStart opens the session before the local file, so a failure on the file leaves the
    // session for DisConnect to close.
    EXPECT_NE(http.m_hInternet, nullptr) << "the session stays open";
    http.Cancel();
    EXPECT_NE(http.m_hInternet, nullptr) << "Cancel in the failed state closes no internet handle";
    http.DisConnect();
    EXPECT_TRUE(http.NoHandles());
}

// A restart opens the kept URL and local path again: one that does not fit its 260-character
// field is refused at the start, never cut (a cut one would reach another file or URL).
TEST_F(HttpDownload, UrlOrLocalPathTooLongToKeepIsRefused) {
    // The long directory name supplies most of the path, so the file name stays below the usual
    // limit of 255 characters even when the whole path has 260.
    std::string dir = m_Dir.File(std::string(150, 'd'));
    std::filesystem::create_directories(dir);
    auto url = [&](size_t length) {
        // The length must be at least that of the prefix, as the subtraction is unsigned. The
        // padding travels as an extra query argument, so the 1000 bytes asked for stay the same.
        std::string u = s_Fixture->Url("/bytes?n=1000&pad=");
        return u + std::string(length - u.size(), 'u');
    };
    // The 1 taken off is the slash, so the whole path has exactly the requested length.
    auto local = [&](size_t length) { return dir + "/" + std::string(length - dir.size() - 1, 'f'); };
    // 259 characters and the terminating zero fill a 260-character field exactly; 260 characters
    // do not fit. One value of each pair sits at the limit while the other is well inside it.
    const struct {
        std::string url, local;
        int result;
        const char* text;
        int code;
    } cases[] = {
        {url(259), local(200), 0, "", 0},
        {url(260), local(200), -1, "The URL is too long", 12005},
        {url(80), local(259), 0, "", 0},
        {url(80), local(260), -3, "The local path is too long", 206},
    };
    for (const auto& c : cases) {
        HttpProbe http;
        http.CreateMethod(1, 0, 1, 1000, 8192);
        // A capture made anew for each case keeps a message from an earlier case from satisfying
        // the check.
        k7test::LogCapture log;
        // The first two cases share a local path. Without the removal, the file from the first
        // would break the check that the second creates none.
        std::filesystem::remove(c.local);
        std::string u = c.url, l = c.local;
        EXPECT_EQ(http.DownStart(u.data(), l.data()), c.result) << c.url.size() << " " << c.local.size();
        if (c.result == 0) {
            ASSERT_EQ(http.SendRequestGet(u.data()), 1);
            EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
            // The kept copies are compared in full, since a restart would open exactly these.
            EXPECT_EQ(std::string(http.m_szURL), c.url);
            EXPECT_EQ(std::string(http.m_szLocalPath), c.local);
            EXPECT_EQ(k7test::ReadFile(c.local), k7test::PatternBytes(1000));
            continue;
        }
        EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
        EXPECT_STREQ(http.GetLastErrorString(), c.text);
        EXPECT_EQ(http.GetLastErrorCode(), c.code);
        EXPECT_TRUE(log.Contains(c.text));
        // A refused length leaves no session open, unlike a local file that cannot be created.
        EXPECT_TRUE(http.NoHandles());
        EXPECT_FALSE(std::filesystem::exists(c.local)) << "no file created";
        EXPECT_EQ(http.DownFile(), HTTP_STATE_DOWNLOAD_FAILED);
    }
}

TEST_F(HttpDownload, SessionRetriesThenGivesUp) {
    std::string url = s_Fixture->Url("/bytes?n=1000"), local = m_Dir.File("retry.bin");
    {   // No retry allowed: -1 once the connect wait has passed.
        HttpProbe http;
        http.CreateMethod(0, 150, 0, 1000, 8192);
        auto before = std::chrono::steady_clock::now();
        // Far more failures than there are attempts, so every attempt to open the session fails.
        k7test::g_FailNextNothrowNews = 1000;
        int result = http.DownStart(url.data(), local.data());
        // The counter is global and is cleared right after the call, so leftover failures do not
        // reach later allocations.
        k7test::g_FailNextNothrowNews = 0;
        auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(result, -1);
        // The bound is one millisecond below the configured 150 ms, which leaves room for
        // rounding.
        EXPECT_GE(waited, std::chrono::milliseconds(149));
        EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOAD_FAILED);
        // The retry counter is back at zero after giving up, so the next start has its full number
        // of retries.
        EXPECT_EQ(http.m_nRestartCount, 0);
        EXPECT_STREQ(http.GetLastErrorString(), "Cannot open internet");
        EXPECT_TRUE(http.NoHandles());
    }
    {   // Two retries, every one failing.
        HttpProbe http;
        http.CreateMethod(2, 20, 0, 1000, 8192);
        k7test::g_FailNextNothrowNews = 1000;
        EXPECT_EQ(http.DownStart(url.data(), local.data()), -1);
        k7test::g_FailNextNothrowNews = 0;
        EXPECT_EQ(http.m_nRestartCount, 0);
    }
    {   // The first attempt fails, the retry opens the session, and the download runs.
        HttpProbe http;
        http.CreateMethod(2, 20, 0, 1000, 8192);
        // Exactly one failure: the first attempt uses it up and the first of the two retries
        // succeeds.
        k7test::g_FailNextNothrowNews = 1;
        int result = http.DownStart(url.data(), local.data());
        k7test::g_FailNextNothrowNews = 0;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(http.GetState(), HTTP_STATE_DOWNLOADING);
        EXPECT_EQ(http.m_nRestartCount, 0);
        ASSERT_EQ(http.SendRequestGet(url.data()), 1);
        EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
        EXPECT_EQ(k7test::ReadFile(local), k7test::PatternBytes(1000));
    }
    HttpProbe checks;
    // With a limit of one for both counters, the first check of each kind allows another try and
    // the second refuses it.
    checks.CreateMethod(1, 0, 1, 0, 16);
    EXPECT_EQ(checks.RestartCheck(), 1);
    EXPECT_EQ(checks.RestartCheck(), 0);
    EXPECT_EQ(checks.ReloadCheck(), 1);
    // ReloadCheck also changes the state when it allows a restart, and does so without any
    // download.
    EXPECT_EQ(checks.GetState(), HTTP_STATE_RELOAD);
    EXPECT_EQ(checks.ReloadCheck(), 0);
}

TEST_F(HttpDownload, StartWhileRunningAndStepsInOtherStates) {
    HttpProbe http;
    // Even without CreateMethod a step is harmless and reports idle.
    EXPECT_EQ(http.DownFile(), HTTP_STATE_IDLE) << "before any download";
    http.CreateMethod(0, 0, 0, 5000, 8192);
    EXPECT_EQ(http.DownFile(), HTTP_STATE_IDLE);
    std::string url = s_Fixture->Url("/stall/running?n=5000&part=10"), local = m_Dir.File("running.bin");
    ASSERT_EQ(Start(http, url, local), 0);
    std::string other = s_Fixture->Url("/bytes?n=1"), otherLocal = m_Dir.File("other.bin");
    // The refusal must come before anything is stored: a restart of the running download uses the
    // kept URL and path, and would otherwise fetch the other file.
    EXPECT_EQ(http.DownStart(other.data(), otherLocal.data()), -2);
    EXPECT_EQ(http.getFileSize(), 5000u) << "sizes and kept URL untouched";
    EXPECT_EQ(std::string(http.m_szURL), url);
    EXPECT_EQ(std::string(http.m_szLocalPath), local);
    http.Cancel();
    EXPECT_EQ(http.DownFile(), HTTP_STATE_IDLE);
}

TEST_F(HttpDownload, MissingReadBufferIsAssertedAndNothingIsRead) {
    HttpProbe http;  // no CreateMethod: no read buffer
    k7test::LogCapture log;
    // Neither starting nor sending the request needs the read buffer, so its absence shows only at
    // the first step.
    ASSERT_EQ(Start(http, s_Fixture->Url("/bytes?n=100"), m_Dir.File("nobuffer.bin")), 0);
    EXPECT_EQ(http.DownFile(), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_TRUE(log.Contains("Asserted : m_pReadBuf"));
    // The missing buffer ends the download with the broken-transfer code, and the handles are
    // closed as after other failures in a step.
    EXPECT_EQ(http.GetFileError(), -5);
    EXPECT_TRUE(http.NoHandles());
}

// The file at the local path is replaced only by a finished download: until then it keeps what
// it held, whatever way the download ends, and no partial file is left beside it.
TEST_F(HttpDownload, ExistingLocalFileStaysUntilTheDownloadIsDone) {
    const std::string old = "the old file, kept\n";
    struct Case {
        const char* name;
        std::string url;
        bool done;
        bool cancel;  // the host cancels once the first bytes have arrived
    } cases[] = {
        {"404", s_Fixture->Url("/status/404"), false, false},
        {"nobody listens", "http://127.0.0.1:" + std::to_string(k7test::FreeLoopbackPort()) + "/f", false, false},
        {"stall", s_Fixture->Url("/stall/keepold?n=100000&part=5000"), false, false},
        {"body cut short", s_Fixture->Url("/cut?n=100000&part=5000"), false, false},
        {"cancelled", s_Fixture->Url("/stall/keepold2?n=100000&part=5000"), false, true},
        {"done", s_Fixture->Url("/bytes?n=100000"), true, false},
    };
    for (const Case& c : cases) {
        // Each case has its own directory, so the count of leftover files below belongs to that
        // case alone.
        k7test::TempDir dir;
        std::string local = dir.File("kept.bin");
        k7test::WriteFile(local, old);
        HttpProbe http;
        // No restart and a tolerance of 300 ms, so the stalling case fails quickly.
        http.CreateMethod(0, 0, 0, 300, 8192);
        std::string u = c.url;
        ASSERT_EQ(http.DownStart(u.data(), local.data()), 0) << c.name;
        // DownStart must not truncate or replace the file, although it has already prepared the
        // local side.
        EXPECT_EQ(k7test::ReadFile(local), old) << c.name << ": the download has started";
        // A failed request can still leave the download running, as when nobody listens, and then
        // it is stepped to its end. The 404 case has already failed and skips the steps.
        if (http.SendRequestGet(u.data()) || http.GetState() == HTTP_STATE_DOWNLOADING) {
            EXPECT_EQ(k7test::ReadFile(local), old) << c.name << ": the request is answered or failed";
            if (c.cancel) {
                // The lambda returns -1, which is not the downloading state, as soon as bytes have
                // arrived. That ends the stepping in mid-transfer, so Cancel meets a partly
                // received file.
                k7test::DriveSteps([&] { return http.getRecvSize() > 0 ? -1 : http.DownFile(); }, HTTP_STATE_DOWNLOADING,
                                   std::chrono::seconds(20));
                EXPECT_GT(http.getRecvSize(), 0u) << c.name;
                EXPECT_EQ(k7test::ReadFile(local), old) << c.name << ": bytes have arrived";
                http.Cancel();
            } else {
                DriveDownload(http);
            }
        }
        // Both directions are checked: the case marked done must finish, and the others must not.
        EXPECT_EQ(http.GetState() == HTTP_STATE_DOWNLOAD_DONE, c.done) << c.name;
        EXPECT_EQ(k7test::ReadFile(local), c.done ? k7test::PatternBytes(100000) : old) << c.name;
        size_t entries = 0;
        // Counts whatever lies beside kept.bin, so a partial file is noticed under any name.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            entries += entry.path().filename() == "kept.bin" ? 0 : 1;
        EXPECT_EQ(entries, 0u) << c.name << ": a partial file was left";
    }
}

}  // namespace
