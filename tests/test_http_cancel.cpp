// k7NetworkHTTP::Cancel in every state: back to idle, the local file closed, and exactly the
// internet handles of the running kind closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "k7TestHttpTransfer.h"

namespace {

using k7test::HttpProbe;

// Drives a fresh HTTP object into one state per table row, cancels it, and compares the handles
// left with the row's expectation. Each row's lambda makes the real calls that reach the state,
// against the fixture and nginx servers, and one loop then runs the same checks: Cancel, handle
// snapshot, DisConnect, and steps on the idle object. Files that uploads leave under the nginx
// root are checked once the loop is over. A second test cancels a stalled download and starts
// another on the same object and local path.
class HttpCancel : public k7test::HttpServers {
protected:
    k7test::TempDir m_Dir;
};

struct Open {
    bool internet, connect, request, file;
};

// Takes a snapshot, so it has to run between Cancel and DisConnect; DisConnect releases whatever
// Cancel left open.
Open HandlesOf(const HttpProbe& http) {
    return {http.m_hInternet != nullptr, http.m_hConnect != nullptr, http.m_hRequest != nullptr, http.m_hFile != nullptr};
}

TEST_F(HttpCancel, EveryStateGoesBackToIdle) {
    std::string bigLocal = m_Dir.File("big-up.bin");
    // 8 MiB is 128 buffers of 65536 bytes, so the upload is still running after the single UpFile
    // step of the uploading row.
    k7test::WriteFile(bigLocal, k7test::RandomBytes(8 * 1024 * 1024, 41));
    std::string smallLocal = m_Dir.File("small-up.bin");
    k7test::WriteFile(smallLocal, "small");
    std::string fixture = s_Fixture->Url(""), nginx = s_Nginx->Url("");

    struct Case {
        const char* name;
        int state;                          // the state reached before Cancel
        std::function<void(HttpProbe&)> reach;
        Open afterCancel;                   // handles still open after Cancel
    } cases[] = {
        {"idle", HTTP_STATE_IDLE, [](HttpProbe&) {}, {false, false, false, false}},
        {"downloading", HTTP_STATE_DOWNLOADING,
         [&](HttpProbe& h) {
             // The server holds back most of the 100000 bytes, so one DownFile step leaves the
             // state at downloading.
             std::string url = fixture + "/stall/cancel?n=100000&part=100", local = m_Dir.File("d.bin");
             h.DownStart(url.data(), local.data());
             h.SendRequestGet(url.data());
             h.DownFile();
         },
         {false, false, false, false}},
        {"reload", HTTP_STATE_RELOAD, [](HttpProbe& h) { h.ReloadCheck(); }, {false, false, false, false}},
        {"download done", HTTP_STATE_DOWNLOAD_DONE,
         [&](HttpProbe& h) {
             std::string url = fixture + "/bytes?n=100", local = m_Dir.File("done.bin");
             h.DownStart(url.data(), local.data());
             h.SendRequestGet(url.data());
             k7test::DriveDownload(h);
         },
         {false, false, false, false}},
        {"download failed, session left open", HTTP_STATE_DOWNLOAD_FAILED,
         [&](HttpProbe& h) {
             // The directory "none" does not exist, so DownStart fails on the local file after the
             // session is open. That session handle is the one this row expects to survive Cancel.
             std::string url = fixture + "/bytes?n=100", local = m_Dir.File("none/x.bin");
             h.DownStart(url.data(), local.data());
         },
         {true, false, false, false}},
        {"uploading", HTTP_STATE_UPLOADING,
         [&](HttpProbe& h) {
             std::string url = nginx + "/dav/cancelled.bin";
             h.UpStart(url.data(), bigLocal.data());
             h.UpFile();
         },
         {false, false, false, false}},
        {"upload done", HTTP_STATE_UPLOAD_DONE,
         [&](HttpProbe& h) {
             std::string url = nginx + "/dav/done.bin";
             h.UpStart(url.data(), smallLocal.data());
             // After this upload and Cancel only the connect handle is expected to be left, which
             // DisConnect then has to release.
             k7test::DriveUpload(h);
         },
         {false, true, false, false}},
        {"upload failed, request not sent", HTTP_STATE_UPLOAD_FAILED,
         [&](HttpProbe& h) {
             // UpStart itself fails here, with session, connection and request already opened;
             // Cancel leaves all three for DisConnect.
             std::string url = fixture + "/refuse";
             h.UpStart(url.data(), smallLocal.data());
         },
         {true, true, true, false}},
        {"post", HTTP_STATE_POST,
         [&](HttpProbe& h) {
             std::string url = fixture + "/echo";
             h.Connect(url.data(), k7NetworkHTTP::REQUEST_METHOD_POST);
             h.SetUpPostArguments();
             h.SendRequestPost();
         },
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        HttpProbe http;
        // The third argument allows one restart, which the reload row needs for ReloadCheck to
        // move to the reload state.
        http.CreateMethod(0, 0, 1, 5000, 65536);
        c.reach(http);
        // A row that misses its state ends the test, because the handle checks below would then
        // describe some other state.
        ASSERT_EQ(http.GetState(), c.state) << c.name;
        http.Cancel();
        EXPECT_EQ(http.GetState(), HTTP_STATE_IDLE) << c.name;
        Open open = HandlesOf(http);
        EXPECT_EQ(open.internet, c.afterCancel.internet) << c.name;
        EXPECT_EQ(open.connect, c.afterCancel.connect) << c.name;
        EXPECT_EQ(open.request, c.afterCancel.request) << c.name;
        EXPECT_FALSE(open.file) << c.name << ": the local file is always closed";
        http.DisConnect();
        EXPECT_TRUE(http.NoHandles()) << c.name;
        // Steps on a cancelled object must do nothing and report idle, even with the handles gone.
        EXPECT_EQ(http.DownFile(), HTTP_STATE_IDLE) << c.name;
        EXPECT_EQ(http.UpFile(), HTTP_STATE_IDLE) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(s_Nginx->Root() + "/dav/cancelled.bin"))
        << "a cancelled upload leaves no file on the server";
    EXPECT_EQ(k7test::ReadFile(s_Nginx->Root() + "/dav/done.bin"), "small");
}

TEST_F(HttpCancel, ACancelledDownloadCanStartAgain) {
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 5000, 65536);
    std::string stalled = s_Fixture->Url("/stall/again?n=1000&part=10"), local = m_Dir.File("again.bin");
    ASSERT_EQ(http.DownStart(stalled.data(), local.data()), 0);
    ASSERT_EQ(http.SendRequestGet(stalled.data()), 1);
    // One step puts the transfer under way before it is cancelled.
    http.DownFile();
    http.Cancel();
    std::string url = s_Fixture->Url("/bytes?n=70000");
    // A result of 0 shows that the cancelled download no longer counts as running; a start during
    // a running one is refused with -2.
    ASSERT_EQ(http.DownStart(url.data(), local.data()), 0);
    ASSERT_EQ(http.SendRequestGet(url.data()), 1);
    EXPECT_EQ(k7test::DriveDownload(http), HTTP_STATE_DOWNLOAD_DONE);
    // 70000 bytes exceed the 65536-byte buffer, so the second download needs several reads, and
    // the comparison shows that nothing of the first is mixed in.
    EXPECT_EQ(k7test::ReadFile(local), k7test::PatternBytes(70000));
}

}  // namespace
