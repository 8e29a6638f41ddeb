// k7NetworkHTTP transfers whose sizes do not fit 32 bits: lengths past 4 GiB are kept whole, a
// download is done only when its whole body is written, and UpStart reports a large file's size
// as a non-negative number. The transfers that really move 4 GiB and 3 GiB take tens of seconds
// and run only when K7_TEST_BIG_TRANSFERS=1 is set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "k7TestHttpTransfer.h"

K7_TEST_FAILING_NOTHROW_NEW

namespace {

using k7test::DriveDownload;
using k7test::DriveUpload;
using k7test::HttpProbe;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

class HttpSizes : public k7test::HttpServers {
protected:
    // A file of size bytes that takes no disk space (its bytes read as zeros).
    static void MakeSparse(const std::string& path, uint64_t size) {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    static bool BigTransfersAsked() {
        const char* asked = std::getenv("K7_TEST_BIG_TRANSFERS");
        return asked && std::string(asked) == "1";
    }
    k7test::TempDir m_Dir;
};

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A length past 32 bits is neither taken for "unknown" (0) nor cut: a body that ends before it is
// a failed read, and the file at the local path stays as it was.
TEST_F(HttpSizes, LengthPast32BitsIsKeptWhole) {
    const uint64_t announced = 4 * kGiB + kMiB;
    std::string local = m_Dir.File("big.bin");
    k7test::WriteFile(local, "the good copy");
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 500, 65536);
    std::string url = s_Fixture->Url("/cut?n=" + std::to_string(announced) + "&part=200000");
    ASSERT_EQ(k7test::StartDownload(http, url, local), 0) << http.GetLastErrorString();
    EXPECT_EQ(http.getFileSize(), 0xFFFFFFFFu) << "the 32-bit size says: 4 GiB or more";
    EXPECT_EQ(http.getFileSize64(), announced);
    EXPECT_EQ(DriveDownload(http), HTTP_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(http.GetFileError(), -5);
    EXPECT_EQ(http.getRecvSize64(), 200000u);
    EXPECT_EQ(k7test::ReadFile(local), "the good copy");
}

// UpStart's result is a size, never a failure code, whatever the file's size; the 64-bit size is
// whole. A sparse file stands in for the large one: nothing is sent before UpFile.
TEST_F(HttpSizes, UpStartOfLargeFilesReportsTheirSize) {
    struct Case {
        uint64_t size;
        int result;
    } cases[] = {
        {3 * kGiB, 0x7FFFFFFF},
        {5 * kGiB, 0x7FFFFFFF},
        {2 * kGiB - 1, 0x7FFFFFFF},
        {kMiB, static_cast<int>(kMiB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string local = m_Dir.File("upload.bin");
        MakeSparse(local, c.size);
        HttpProbe http;
        http.CreateMethod(0, 0, 0, 5000, 65536);
        std::string url = s_Fixture->Url("/tally/sizes"), l = local;
        EXPECT_EQ(http.UpStart(url.data(), l.data()), c.result) << http.GetLastErrorString();
        EXPECT_EQ(http.GetState(), HTTP_STATE_UPLOADING);
        EXPECT_EQ(http.getFileSize64(), c.size);
        EXPECT_EQ(http.getFileSize(), c.size >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(c.size));
        http.Cancel();
        EXPECT_EQ(http.GetState(), HTTP_STATE_IDLE);
    }
}

// The real thing, by request: 4 GiB + 1 MiB down from a loopback server, one chunk per step, and
// done only after the last byte. K7_TEST_BIG_RATE (bytes a second) throttles the server.
TEST_F(HttpSizes, DownloadPast4GiB) {
    if (!BigTransfersAsked())
        GTEST_SKIP() << "set K7_TEST_BIG_TRANSFERS=1 to move 4 GiB";
    const uint64_t size = 4 * kGiB + kMiB;
    const char* rate = std::getenv("K7_TEST_BIG_RATE");
    std::string url = s_Fixture->Url("/big?n=" + std::to_string(size) + "&rate=" + (rate ? rate : "0"));
    std::string local = m_Dir.File("big.bin");
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 10000, 256 * 1024);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(k7test::StartDownload(http, url, local), 0) << http.GetLastErrorString();
    int state = k7test::DriveSteps([&] { return http.DownFile(); }, HTTP_STATE_DOWNLOADING, std::chrono::seconds(900));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("download: state %d, received %llu of %llu (32-bit: %u of %u), file %llu bytes, %.1f s\n", state,
                static_cast<unsigned long long>(http.getRecvSize64()), static_cast<unsigned long long>(size),
                http.getRecvSize(), http.getFileSize(), static_cast<unsigned long long>(FileSize(local)), seconds);
    EXPECT_EQ(state, HTTP_STATE_DOWNLOAD_DONE) << http.GetLastErrorString();
    EXPECT_EQ(http.getRecvSize64(), size);
    EXPECT_EQ(http.getRecvSize(), 0xFFFFFFFFu);
    EXPECT_EQ(FileSize(local), size);
}

// 3 GiB up to a loopback server that counts and digests what it takes.
TEST_F(HttpSizes, Upload3GiB) {
    if (!BigTransfersAsked())
        GTEST_SKIP() << "set K7_TEST_BIG_TRANSFERS=1 to move 3 GiB";
    const uint64_t size = 3 * kGiB;
    std::string local = m_Dir.File("up.bin");
    MakeSparse(local, size);
    HttpProbe http;
    http.CreateMethod(0, 0, 0, 10000, 256 * 1024);
    std::string url = s_Fixture->Url("/tally/big"), l = local;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(http.UpStart(url.data(), l.data()), 0x7FFFFFFF) << http.GetLastErrorString();
    int state = k7test::DriveSteps([&] { return http.UpFile(); }, HTTP_STATE_UPLOADING, std::chrono::seconds(900));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::string tallied = k7test::FetchText(s_Fixture->Url("/tallied/big"));
    std::printf("upload: state %d, sent %llu of %llu, server: %s, %.1f s\n", state,
                static_cast<unsigned long long>(http.getSentSize64()), static_cast<unsigned long long>(size),
                tallied.c_str(), seconds);
    EXPECT_EQ(state, HTTP_STATE_UPLOAD_DONE) << http.GetLastErrorString();
    EXPECT_EQ(http.getSentSize64(), size);
    // A sparse file reads as zeros: the md5 of 3 GiB of zero bytes (md5sum).
    EXPECT_EQ(tallied, std::to_string(size) + " c698c87fb53058d493492b61f4c74189");
}

}  // namespace
