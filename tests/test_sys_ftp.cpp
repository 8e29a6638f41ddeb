// The FTP calls of the platform layer against pyftpdlib: login, the connection's working
// directory, commands, whole-file and streamed transfers, finds, and the control connection's
// reuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "k7FtpTestServer.h"
#include "k7TestSupport.h"
#include "sys/os/k7sysError.h"
#include "sys/inet/k7sysFtp.h"
#include "sys/inet/k7sysInternet.h"

using namespace k7sys;
using k7test::FtpTestServer;

namespace {

// Drives the FTP calls against a server started for each test and compares the results with the
// files in the server's directory on disk. The fixture opens a session, Connect logs in on it, and
// file and find handles are then opened from that connection. An open file occupies its
// connection, so tests close it before the next call unless the conflict is what they check.
// Derived fixtures change only the server's options or the session's time-out. The generated bytes
// depend only on size and seed, so content can be compared exactly after a transfer.
std::string Bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The length goes in as the buffer's capacity and comes back as the text length without the
// terminator. A failure gives "<failed>", which cannot equal a path that begins with a slash.
std::string CurrentDirectory(HINTERNET connection) {
    char buffer[MAX_PATH];
    DWORD length = sizeof buffer;
    return FtpGetCurrentDirectoryA(connection, buffer, &length) ? std::string(buffer, length) : "<failed>";
}

// Owns the server, the session and at most one connection. m_hConnect stays null until Connect
// sets it, and a test that closes it early must set it back to null, or TearDown would close it
// again.
class FtpLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The options are asked for here and not in a constructor, because a virtual call reaches
        // a derived fixture's override only once the whole object is built.
        ASSERT_TRUE(m_Server.StartWith(ServerOptions()));
        m_hSession = InternetOpenA("K7FTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        ASSERT_NE(m_hSession, nullptr);
    }
    void TearDown() override {
        // The connection was opened from the session, so it is closed first. It is null when a
        // test never logged in or has already closed it.
        if (m_hConnect)
            InternetCloseHandle(m_hConnect);
        InternetCloseHandle(m_hSession);
    }
    // Options of the fixture server (tests/fixtures/ftp_server.py): a hostile mode.
    virtual std::vector<std::string> ServerOptions() const { return {}; }
    // Returns the new handle without storing it, so a test can hold a second connection or expect
    // null. The caller closes what it gets.
    HINTERNET Login(const char* user = FtpTestServer::kUser, const char* password = FtpTestServer::kPassword) {
        return InternetConnectA(m_hSession, "127.0.0.1", static_cast<INTERNET_PORT>(m_Server.Port()), user, password,
                                INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    }
    void Connect() {
        m_hConnect = Login();
        ASSERT_NE(m_hConnect, nullptr) << GetLastError();
    }
    // Reads until a call delivers zero bytes, which marks the end of the file. A failed read is
    // recorded as a test failure, and it also ends the loop when it delivers nothing.
    std::string ReadAll(HINTERNET file, DWORD chunk) {
        std::string all, buffer(chunk, '\0');
        for (;;) {
            DWORD done = 0;
            EXPECT_TRUE(InternetReadFile(file, buffer.data(), chunk, &done));
            if (done == 0)
                return all;
            all.append(buffer.data(), done);
        }
    }

    FtpTestServer m_Server;
    k7test::TempDir m_Local;
    HINTERNET m_hSession = nullptr;
    HINTERNET m_hConnect = nullptr;
};

TEST_F(FtpLayerTest, LoginReadsTheLoginDirectory) {
    Connect();
    EXPECT_EQ(CurrentDirectory(m_hConnect), "/");
    // A second login on the same session, held beside the first connection and closed by the test
    // itself, since TearDown knows only m_hConnect.
    HINTERNET anonymous = Login("anonymous", "");
    ASSERT_NE(anonymous, nullptr) << GetLastError();
    EXPECT_EQ(CurrentDirectory(anonymous), "/");
    InternetCloseHandle(anonymous);
}

TEST_F(FtpLayerTest, LoginFailuresAreReportedAtConnect) {
    EXPECT_EQ(Login(FtpTestServer::kUser, "wrong"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_LOGIN_FAILURE);
    // The wrong password needs a running server to refuse it, so the server is stopped only
    // afterwards. The same call then fails with a connection error instead of a login error.
    m_Server.Stop();
    EXPECT_EQ(Login(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(FtpLayerTest, WorkingDirectoryIsTheConnectionsState) {
    Connect();
    EXPECT_TRUE(FtpCreateDirectoryA(m_hConnect, "a"));
    EXPECT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "a"));
    EXPECT_TRUE(FtpCreateDirectoryA(m_hConnect, "b"));  // relative to /a
    // The trailing slash must not end up in the stored path: from "/a", "b/" leads to "/a/b".
    EXPECT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "b/"));
    EXPECT_EQ(CurrentDirectory(m_hConnect), "/a/b");
    EXPECT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, ".."));
    EXPECT_EQ(CurrentDirectory(m_hConnect), "/a");
    // A refused change must leave the directory as it was, so the next query still gives "/a".
    EXPECT_FALSE(FtpSetCurrentDirectoryA(m_hConnect, "missing"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(CurrentDirectory(m_hConnect), "/a");
    EXPECT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "/"));
    EXPECT_EQ(CurrentDirectory(m_hConnect), "/");
    // Looks at the disk to show that "b" was made inside "a" and not in the login directory.
    EXPECT_TRUE(std::filesystem::is_directory(m_Server.Path("a/b")));
}

TEST_F(FtpLayerTest, CurrentDirectoryNeedsRoomForItsTerminator) {
    Connect();
    ASSERT_TRUE(FtpCreateDirectoryA(m_hConnect, "abc"));
    ASSERT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "abc"));
    char buffer[8];
    DWORD length = 4;  // "/abc" needs 5
    EXPECT_FALSE(FtpGetCurrentDirectoryA(m_hConnect, buffer, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // On failure the length becomes the size needed with the terminator, on success the text
    // length without it: 4 in gives 5 back, then 5 in gives 4 back.
    EXPECT_EQ(length, 5u);
    length = 5;
    EXPECT_TRUE(FtpGetCurrentDirectoryA(m_hConnect, buffer, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(buffer, "/abc");
}

TEST_F(FtpLayerTest, DeleteAndCreateRefuseWhatTheServerRefuses) {
    k7test::WriteFile(m_Server.Path("gone.txt"), "x");
    Connect();
    EXPECT_TRUE(FtpDeleteFileA(m_hConnect, "gone.txt"));
    // Asks the file system itself, so a call that reports success without deleting would be
    // caught.
    EXPECT_NE(access(m_Server.Path("gone.txt").c_str(), F_OK), 0);
    EXPECT_FALSE(FtpDeleteFileA(m_hConnect, "gone.txt"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_TRUE(FtpCreateDirectoryA(m_hConnect, "made"));
    // The directory exists by now, and in the next call the parent is missing; both are refusals
    // that must come back as failures.
    EXPECT_FALSE(FtpCreateDirectoryA(m_hConnect, "made"));
    EXPECT_FALSE(FtpCreateDirectoryA(m_hConnect, "no/parent"));
}

// A path is one argument: a line break in it must not reach the server as a second command.
TEST_F(FtpLayerTest, ControlCharactersInPathsAreRefused) {
    k7test::WriteFile(m_Server.Path("keep.txt"), "kept");
    Connect();
    // Sent unchanged, this would arrive as two lines, the second one a delete command. The next
    // call tries a bare line feed, and the open after it a path whose first part names a real
    // file.
    EXPECT_FALSE(FtpCreateDirectoryA(m_hConnect, "x\r\nDELE keep.txt"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FtpDeleteFileA(m_hConnect, "none\nDELE keep.txt"));
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "keep.txt\r\nDELE keep.txt", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0),
              nullptr);
    // The file's survival shows that none of the three calls got a delete through to the server.
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("keep.txt")), "kept");
}

TEST_F(FtpLayerTest, GetFileCopiesBinaryFilesWithAnyName) {
    const std::string bytes = Bytes(300000, 7);
    // Each odd part would be altered if the name were used as a URL without escaping: "%20" would
    // turn into a space and "#" would start a fragment. The last letter is two bytes of UTF-8.
    std::string name = "odd name %20 #1 \xC3\xA9.bin";
    k7test::WriteFile(m_Server.Path(name), bytes);
    k7test::WriteFile(m_Server.Path("empty.bin"), "");
    Connect();
    std::string local = m_Local.File("copy.bin");
    EXPECT_TRUE(FtpGetFileA(m_hConnect, name.c_str(), local.c_str(), 0, FILE_ATTRIBUTE_NORMAL,
                            INTERNET_FLAG_RELOAD | FTP_TRANSFER_TYPE_BINARY, 0));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300,000 bytes of binary data.
    EXPECT_TRUE(k7test::ReadFile(local) == bytes);
    std::string empty = m_Local.File("empty.bin");
    EXPECT_TRUE(FtpGetFileA(m_hConnect, "/empty.bin", empty.c_str(), 0, 0, FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_TRUE(k7test::ReadFile(empty).empty());
    // Empty content alone need not mean that a file was made, so its existence is checked
    // separately.
    EXPECT_EQ(access(empty.c_str(), F_OK), 0);
}

TEST_F(FtpLayerTest, FailedGetFileLeavesTheLocalFileAsItWas) {
    k7test::WriteFile(m_Server.Path("new.txt"), "new");
    Connect();
    std::string local = m_Local.File("old.txt");
    k7test::WriteFile(local, "old");
    // The local file already holds "old", so a call that emptied it before the server's refusal
    // arrived would show in the comparison below.
    EXPECT_FALSE(FtpGetFileA(m_hConnect, "missing.txt", local.c_str(), 0, 0, FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(k7test::ReadFile(local), "old");
    // The argument 1 asks the call to fail when the local file exists, even though the remote file
    // is there. With 0, as in the last call, the file is replaced.
    EXPECT_FALSE(FtpGetFileA(m_hConnect, "new.txt", local.c_str(), 1, 0, FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(k7test::ReadFile(local), "old");
    EXPECT_TRUE(FtpGetFileA(m_hConnect, "new.txt", local.c_str(), 0, 0, FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_EQ(k7test::ReadFile(local), "new");
    // Counts whatever the local directory holds. The empty braces become the end iterator, and
    // old.txt must be the only entry.
    auto entries = std::distance(std::filesystem::directory_iterator(m_Local.Path()), {});
    EXPECT_EQ(entries, 1);  // no partial file left beside it
}

TEST_F(FtpLayerTest, StreamedDownloadDeliversEveryByte) {
    const std::string bytes = Bytes(200000, 3);  // more than the read-ahead buffer
    k7test::WriteFile(m_Server.Path("big.bin"), bytes);
    Connect();
    // The sizes meet the end of the file differently: 1000 divides 200,000 evenly, 1024 leaves 320
    // bytes, 65536 leaves 3392, and 300000 exceeds the whole file. Each round opens the file again
    // on the same connection, so it also relies on the close of the round before.
    for (DWORD chunk : {1u, 1000u, 1024u, 65536u, 300000u}) {
        SCOPED_TRACE(chunk);
        HINTERNET file = FtpOpenFileA(m_hConnect, "big.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        ASSERT_NE(file, nullptr) << GetLastError();
        std::string got = chunk == 1 ? std::string() : ReadAll(file, chunk);
        // Five one-byte reads followed by larger ones show that the position carries over when the
        // read size changes.
        if (chunk == 1) {  // a few single bytes, then the rest
            for (int i = 0; i < 5; ++i) {
                char c;
                DWORD done = 0;
                ASSERT_TRUE(InternetReadFile(file, &c, 1, &done));
                ASSERT_EQ(done, 1u);
                got += c;
            }
            got += ReadAll(file, 4096);
        }
        EXPECT_TRUE(got == bytes) << got.size();
        EXPECT_TRUE(InternetCloseHandle(file));
    }
}

TEST_F(FtpLayerTest, OpenFileKeepsTheConnectionBusyUntilClosed) {
    k7test::WriteFile(m_Server.Path("a.bin"), Bytes(500000, 1));
    k7test::WriteFile(m_Server.Path("b.txt"), "second");
    Connect();
    HINTERNET file = FtpOpenFileA(m_hConnect, "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr);
    char some[100];
    DWORD done = 0;
    // Only 100 of 500,000 bytes are taken, so the transfer is still unfinished when the next calls
    // try to use the connection.
    ASSERT_TRUE(InternetReadFile(file, some, sizeof some, &done));
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "b.txt", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
    // A plain command is refused like a second transfer, since both need the connection that the
    // open file occupies.
    EXPECT_FALSE(FtpCreateDirectoryA(m_hConnect, "d"));
    EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
    // Giving up most of the file is not an error: the close succeeds, and the connection must then
    // serve the next open.
    EXPECT_TRUE(InternetCloseHandle(file));  // closed before its end
    HINTERNET second = FtpOpenFileA(m_hConnect, "b.txt", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(second, nullptr) << GetLastError();
    EXPECT_EQ(ReadAll(second, 64), "second");
    InternetCloseHandle(second);
}

TEST_F(FtpLayerTest, OpenFileOfAMissingFileFails) {
    Connect();
    // The missing file is reported by the open itself, so a caller need not wait for the first
    // read to learn of it.
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "missing.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    // Reading and writing together are refused as a bad parameter, a different code from the one
    // for a file the server cannot find.
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "x", GENERIC_READ | GENERIC_WRITE, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FtpLayerTest, StreamedUploadStoresEveryByte) {
    const std::string bytes = Bytes(150000, 9);
    Connect();
    ASSERT_TRUE(FtpCreateDirectoryA(m_hConnect, "in"));
    ASSERT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "in"));
    HINTERNET file = FtpOpenFileA(m_hConnect, "up.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr) << GetLastError();
    DWORD done = 0;
    // A handle opened for writing must refuse reads, and the upload that follows must still work.
    EXPECT_FALSE(InternetReadFile(file, &done, 1, &done));
    for (size_t at = 0; at < bytes.size(); at += 7000) {
        // The last piece is shorter: 150,000 bytes make 21 pieces of 7000 and one of 3000.
        DWORD piece = static_cast<DWORD>(std::min<size_t>(7000, bytes.size() - at));
        ASSERT_TRUE(InternetWriteFile(file, bytes.data() + at, piece, &done));
        ASSERT_EQ(done, piece);
    }
    EXPECT_TRUE(InternetCloseHandle(file));
    // Compared only after the close, which ends the upload. The path on disk also shows that the
    // relative name was resolved against "in".
    EXPECT_TRUE(k7test::ReadFile(m_Server.Path("in/up.bin")) == bytes);
}

TEST_F(FtpLayerTest, RefusedUploadFailsAtOpen) {
    k7test::WriteFile(m_Server.Path("ro.txt"), "read only");
    HINTERNET anonymous = Login("anonymous", "");
    ASSERT_NE(anonymous, nullptr);
    // The refusal must appear at the open, before any data is written, and the unchanged content
    // below shows that the file was not emptied on the way.
    EXPECT_EQ(FtpOpenFileA(anonymous, "ro.txt", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("ro.txt")), "read only");
    InternetCloseHandle(anonymous);
}

TEST_F(FtpLayerTest, FindMatchesNamesInTheDirectory) {
    k7test::WriteFile(m_Server.Path("one.txt"), "1");
    k7test::WriteFile(m_Server.Path("two.txt"), "22");
    k7test::WriteFile(m_Server.Path("three.bin"), "333");
    Connect();
    ASSERT_TRUE(FtpCreateDirectoryA(m_hConnect, "sub"));
    ASSERT_TRUE(FtpCreateDirectoryA(m_hConnect, "sub/deeper"));
    k7test::WriteFile(m_Server.Path("sub/inner.txt"), "4444");
    struct Case {
        const char* search;
        std::vector<std::string> names;
    };
    // The expected names are in sorted order because the found ones are sorted before comparing,
    // so the server's listing order does not matter. "sub" finds the directory's own entry, while
    // "sub/" lists what is inside it.
    const Case cases[] = {
        {"one.txt", {"one.txt"}},
        {"/two.txt", {"two.txt"}},
        {"*.txt", {"one.txt", "two.txt"}},
        {"t*", {"three.bin", "two.txt"}},
        {"sub", {"sub"}},
        {"sub/", {"deeper", "inner.txt"}},
        {"sub/*.txt", {"inner.txt"}},
        {"none.txt", {}},
        {"missing/x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        WIN32_FIND_DATAA data{};
        HINTERNET find = FtpFindFirstFileA(m_hConnect, c.search, &data, 0, 0);
        std::vector<std::string> names;
        if (find) {
            // The first call has already filled data with an entry, so the name is taken before
            // the next one is asked for.
            do
                names.push_back(data.cFileName);
            while (InternetFindNextFileA(find, &data));
            // Read straight after the loop, before closing the handle can change the last error.
            // It tells a finished find from a broken one.
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
            InternetCloseHandle(find);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        // A search without matches must give no handle at all; an empty list of names alone would
        // not prove that.
        if (c.names.empty()) {
            EXPECT_EQ(find, nullptr);
        }
    }
    WIN32_FIND_DATAA data{};
    HINTERNET find = FtpFindFirstFileA(m_hConnect, "sub/inner.txt", &data, 0, 0);
    ASSERT_NE(find, nullptr);
    // inner.txt was written with the four bytes "4444".
    EXPECT_EQ(data.nFileSizeLow, 4u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    InternetCloseHandle(find);
    find = FtpFindFirstFileA(m_hConnect, "sub/deeper", &data, 0, 0);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    InternetCloseHandle(find);
}

// Every call of a connection goes over the one control connection it logged in with.
TEST_F(FtpLayerTest, OneControlConnectionServesEveryCall) {
    k7test::WriteFile(m_Server.Path("f.txt"), "f");
    Connect();
    EXPECT_TRUE(FtpCreateDirectoryA(m_hConnect, "d"));
    // From here relative names land in "d", so g.txt is later expected at d/g.txt, while "/f.txt"
    // still reaches the top directory.
    EXPECT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "d"));
    std::string local = m_Local.File("f.txt");
    EXPECT_TRUE(FtpGetFileA(m_hConnect, "/f.txt", local.c_str(), 0, 0, FTP_TRANSFER_TYPE_BINARY, 0));
    WIN32_FIND_DATAA data;
    HINTERNET find = FtpFindFirstFileA(m_hConnect, "/f.txt", &data, 0, 0);
    ASSERT_NE(find, nullptr);
    InternetCloseHandle(find);
    HINTERNET file = FtpOpenFileA(m_hConnect, "g.txt", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr);
    DWORD done = 0;
    EXPECT_TRUE(InternetWriteFile(file, "g", 1, &done));
    EXPECT_TRUE(InternetCloseHandle(file));
    EXPECT_TRUE(FtpDeleteFileA(m_hConnect, "/f.txt"));
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("d/g.txt")), "g");
    // The server logs each login, so a call that quietly opened a control connection of its own
    // would raise the count above 1.
    std::string log = k7test::ReadFile(m_Server.LogPath());
    EXPECT_EQ(Count(log, "USER '" + std::string(FtpTestServer::kUser) + "' logged in"), 1u) << log;
}

TEST_F(FtpLayerTest, ClosingTheConnectionFirstEndsItsFile) {
    k7test::WriteFile(m_Server.Path("a.bin"), Bytes(400000, 5));
    Connect();
    HINTERNET file = FtpOpenFileA(m_hConnect, "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr);
    // Closes the parent while its file is still open. The file handle stays valid as a handle, but
    // its reads must now fail as cancelled.
    InternetCloseHandle(m_hConnect);
    // Keeps TearDown from closing the same handle a second time.
    m_hConnect = nullptr;
    char buffer[16];
    // Starts at 1 so that the 0 checked below must have been written by the failing call.
    DWORD done = 1;
    EXPECT_FALSE(InternetReadFile(file, buffer, sizeof buffer, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    // The file handle still needs a close of its own, and that close succeeds although the
    // connection is gone.
    EXPECT_TRUE(InternetCloseHandle(file));
}

// The server goes away in the middle of a download: what was buffered is delivered, then the
// read fails instead of reporting a short file as complete.
TEST_F(FtpLayerTest, ServerGoneMidTransferFailsTheRead) {
    const size_t size = 32u << 20;  // far more than the buffers between server and reader hold
    k7test::WriteFile(m_Server.Path("huge.bin"), std::string(size, 'h'));
    Connect();
    HINTERNET file = FtpOpenFileA(m_hConnect, "huge.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr);
    std::string buffer(65536, '\0');
    DWORD done = 0;
    ASSERT_TRUE(InternetReadFile(file, buffer.data(), 1000, &done));
    // Stopped after 1000 of 33,554,432 bytes, so most of the file has not been delivered yet.
    m_Server.Stop();
    size_t total = done;
    BOOL ok = 1;
    // Ends on a failed read or on a successful one of zero bytes. The second would mean a normal
    // end of file, and the check after the loop rejects it because ok would still be true.
    while (ok && done > 0) {
        ok = InternetReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &done);
        total += done;
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(total, size);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    InternetCloseHandle(file);
    EXPECT_FALSE(FtpCreateDirectoryA(m_hConnect, "after"));  // and the connection reports it too
}

// A server that accepts and then says nothing: the session's receive time-out ends the login.
TEST_F(FtpLayerTest, SilentServerTimesOut) {
    // The test never calls accept. The system completes the TCP connection from the listen queue,
    // so the client connects and then waits for a greeting that does not come.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so the system picks a free one, and getsockname
    // reads it back for the login.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    DWORD timeout = 1000;
    // Set on the session before connecting, because the wait under test happens inside
    // InternetConnectA.
    ASSERT_TRUE(InternetSetOptionA(m_hSession, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
    HINTERNET connection = InternetConnectA(m_hSession, "127.0.0.1", ntohs(address.sin_port), "u", "p",
                                            INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    close(listener);
}

TEST_F(FtpLayerTest, CallsOnTheWrongHandleFail) {
    // A live handle of the wrong kind and a null handle are told apart by their error codes.
    EXPECT_FALSE(FtpSetCurrentDirectoryA(m_hSession, "/"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(FtpDeleteFileA(nullptr, "x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InternetFindNextFileA(m_hSession, nullptr));
}

// ---- hostile and slow servers ----------------------------------------------------------------

// A slow but steady server: 4 KiB every 0.1 s, so that each transfer below lasts longer than the
// 1 s stall limit, yet the server is never silent that long.
class FtpSlowServerTest : public FtpLayerTest {
protected:
    std::vector<std::string> ServerOptions() const override { return {"--drip", "4096:0.1"}; }
    void SetUp() override {
        FtpLayerTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so without this check the
        // option would be set on a session that may not exist.
        if (HasFatalFailure())
            return;
        DWORD stallMs = 1000;
        ASSERT_TRUE(InternetSetOptionA(m_hSession, INTERNET_OPTION_RECEIVE_TIMEOUT, &stallMs, sizeof stallMs));
    }
};

// Arriving data is activity: only a time without any is a stall.
TEST_F(FtpSlowServerTest, TransfersLongerThanTheStallLimitGoOnWhileDataArrives) {
    // 60,000 bytes are about 15 blocks of 4096, one every 0.1 s. A limit on the whole transfer
    // would cut it off after 1 s.
    const std::string bytes = Bytes(60000, 21);  // about 1.5 s at the server's pace
    k7test::WriteFile(m_Server.Path("slow.bin"), bytes);
    std::filesystem::create_directories(m_Server.Path("many"));
    const size_t files = 400;  // an MLSD listing of about 55 KB: about 1.4 s
    for (size_t i = 0; i < files; ++i)
        k7test::WriteFile(m_Server.Path("many/entry-with-a-rather-long-name-" + std::to_string(i) + ".dat"), "");
    Connect();
    std::string local = m_Local.File("slow.bin");
    EXPECT_TRUE(FtpGetFileA(m_hConnect, "slow.bin", local.c_str(), 0, 0, FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    EXPECT_TRUE(k7test::ReadFile(local) == bytes);
    // The same file is fetched again as a stream, because the whole-file call and the reads
    // through a handle must each tolerate the slow pace.
    HINTERNET file = FtpOpenFileA(m_hConnect, "slow.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr) << GetLastError();
    EXPECT_TRUE(ReadAll(file, 65536) == bytes);
    EXPECT_TRUE(InternetCloseHandle(file));
    WIN32_FIND_DATAA data{};
    HINTERNET find = FtpFindFirstFileA(m_hConnect, "many/", &data, 0, 0);
    ASSERT_NE(find, nullptr) << GetLastError();
    // Starts at 1 because the first call has already delivered an entry.
    size_t found = 1;
    while (InternetFindNextFileA(find, &data))
        ++found;
    EXPECT_EQ(found, files);
    InternetCloseHandle(find);
}

// A server whose listing does not end (12 MiB of entries here) is cut off at the layer's bound
// with a clear error; the connection is still usable afterwards.
class FtpEndlessListingTest : public FtpLayerTest {
protected:
    std::vector<std::string> ServerOptions() const override { return {"--huge-listing", std::to_string(12 << 20)}; }
};

TEST_F(FtpEndlessListingTest, ListingPastTheBoundFailsClearly) {
    k7test::WriteFile(m_Server.Path("f.txt"), "f");
    Connect();
    // Even the search for the single name "f.txt" must fail, so the bound applies to the listing
    // as received and not just to the entries that match.
    for (const char* search : {"*", "f.txt", "sub/"}) {
        SCOPED_TRACE(search);
        WIN32_FIND_DATAA data{};
        EXPECT_EQ(FtpFindFirstFileA(m_hConnect, search, &data, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
    }
    // After three cut-off listings the same connection must still complete an ordinary download.
    std::string local = m_Local.File("f.txt");
    EXPECT_TRUE(FtpGetFileA(m_hConnect, "f.txt", local.c_str(), 0, 0, FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    EXPECT_EQ(k7test::ReadFile(local), "f");
}

// Many short names within the text bound: a find keeps at most 65,536 matching entries. A search
// for one name keeps one entry and succeeds.
class FtpManyEntriesTest : public FtpLayerTest {
protected:
    std::vector<std::string> ServerOptions() const override {
        // 2,097,152 bytes at 28 a line make about 74,900 entries, more than the 65,536 a find
        // keeps, while the text stays far below the size that fails in the endless listing test.
        return {"--huge-listing", std::to_string(2 << 20), "--listing-name-size", "8"};  // 28 bytes a line
    }
};

TEST_F(FtpManyEntriesTest, FindKeepsABoundedNumberOfEntries) {
    Connect();
    WIN32_FIND_DATAA data{};
    EXPECT_EQ(FtpFindFirstFileA(m_hConnect, "*", &data, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
    // The number in this name, 70000, is above 65,536, so the limit has to count matching entries
    // and not the lines gone through to find them.
    HINTERNET find = FtpFindFirstFileA(m_hConnect, "e0070000", &data, 0, 0);
    ASSERT_NE(find, nullptr) << GetLastError();
    EXPECT_STREQ(data.cFileName, "e0070000");
    // The name matches one entry, so the find has nothing more to give.
    EXPECT_FALSE(InternetFindNextFileA(find, &data));
    InternetCloseHandle(find);
}

}  // namespace
