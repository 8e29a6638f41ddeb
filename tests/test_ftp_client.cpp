// k7NetworkFTP against pyftpdlib: Create and its flags, downloads and uploads (whole and chunked,
// text and binary, into directories missing on either side), CheckFile, DeleteFile, the local and
// remote directory walks, the progress texts, failures, and the process's current directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "k7Base/k7MD5.h"
#include "k7Base/k7Net.h"
#include "k7FtpTestServer.h"
#include "k7Network/k7NetworkFTP.h"
#include "k7TestSupport.h"

using k7test::FtpTestServer;
namespace fs = std::filesystem;

namespace {

// Opens the object's fields to the tests.
class FtpProbe : public k7NetworkFTP {
public:
    using k7NetworkFTP::m_hFtp;
    using k7NetworkFTP::m_hInternet;
    using k7NetworkFTP::m_nLocalBaseDirLen;
    using k7NetworkFTP::m_szLocalBaseDir;
    using k7NetworkFTP::m_szRemoteBaseDir;
    // Both handles must be set here and both must be clear in Closed, so an object holding just
    // one of them fails either check. A connect that stops halfway therefore cannot pass as open
    // or as closed.
    bool Connected() const { return m_hFtp && m_hInternet; }
    bool Closed() const { return !m_hFtp && !m_hInternet; }
};

// Repeatable noise: the same size and seed give the same bytes, so a test can call it again for
// the expected content instead of keeping a copy. The multiplication wraps, which is defined for
// unsigned.
std::string Bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, because the low bits of a generator taken modulo a
        // power of two repeat after very short periods.
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// A binary file: every byte value, zero runs, line ends of both kinds.
std::string BinaryContent() {
    // Built up piece by piece because the content holds zero bytes, at which a string literal used
    // as a C string would end.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // The total is 256 + 3000 + 4 + 70000 = 73260 bytes, which is no multiple of 1024, so a copy
    // in blocks of that size ends with a partial block of 556 bytes.
    bytes += std::string(3000, '\0') + "\r\n\n\r" + Bytes(70000, 11);
    return bytes;
}

// Each line ends in CR LF, so a transfer that translates line ends would change both the length
// and the digest. The 400 lines come to 10690 bytes.
std::string TextContent() {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "line " + std::to_string(i) + " of the text file\r\n";
    return text;
}

// Large contents are compared by digest so that a mismatch prints two short strings and not tens
// of kilobytes of binary.
std::string Digest(const std::string& bytes) {
    UINT128 digest;
    k7MD5::Gen(bytes.data(), bytes.size(), &digest);
    // 32 hexadecimal digits and the terminating zero.
    char text[33];
    k7MD5::GetMD5String(text, &digest);
    return text;
}

// A file that cannot be read yields a marker with its path. The marker can't equal a hexadecimal
// digest, so the comparison fails and the message says which file was absent.
std::string DigestOf(const std::string& path) {
    if (access(path.c_str(), R_OK) != 0)
        return "<missing " + path + ">";
    return Digest(k7test::ReadFile(path));
}

// Gives an empty string when getcwd fails, which no expected absolute path equals.
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Every test gets its own server and local directory. The current directory belongs to the whole
// process, so SetUp moves it into the temporary directory and TearDown moves it back. TearDown
// runs before the members are destroyed, so the process has left m_Local by the time that object
// goes away.
class FtpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(m_Server.Start());
        m_Saved = CurrentDirectory();
        // getcwd returns a path with symbolic links resolved. Without canonical, a temporary
        // directory reached through a link would differ from CurrentDirectory() and from the base
        // that Create records.
        m_Base = fs::canonical(m_Local.Path()).string();
        ASSERT_EQ(chdir(m_Base.c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(m_Saved.c_str()), 0); }

    // Logs in as the test user, who may write, unlike the anonymous login that Create falls back
    // to for a null name. Returns the result of Create: 1 for success, 0 for failure.
    int CreateAsUser(FtpProbe& ftp, unsigned flags, const char* password = FtpTestServer::kPassword) {
        return ftp.Create("127.0.0.1", m_Server.Port(), FtpTestServer::kUser, password, flags);
    }
    // Gives an absolute path, so a check still looks in the right place when the call under test
    // has changed the current directory.
    std::string Local(const std::string& relative) const { return m_Base + "/" + relative; }

    FtpTestServer m_Server;
    k7test::TempDir m_Local;
    std::string m_Saved;
    std::string m_Base;  // the process's current directory at Create: the local base
};

// ---- Create, Connect, DisConnect -----------------------------------------------------------------

TEST_F(FtpClientTest, ConstructionGivesEmptyFieldsAndPort21) {
    FtpProbe ftp;
    EXPECT_TRUE(ftp.Closed());
    EXPECT_EQ(ftp.getPort(), 21);
    EXPECT_STREQ(ftp.getAddress(), "");
    EXPECT_STREQ(ftp.getUserID(), "");
    EXPECT_STREQ(ftp.getUserPass(), "");
    EXPECT_STREQ(ftp.getLog(), "");
    EXPECT_EQ(ftp.getFlags(), 0u);
}

TEST_F(FtpClientTest, CreateWithDefaultsKeepsPort21AnonymousAndNoConnection) {
    FtpProbe ftp;
    // A recognisable value put in beforehand: with flags 0 Create has no reason to ask the server,
    // so it must still be there afterwards. An empty field could not show that difference.
    std::strcpy(ftp.m_szRemoteBaseDir, "/as/it/was");
    // Port 0 and null names select the defaults, and flags 0 makes no connection, so the result is
    // 1 although nothing is contacted.
    EXPECT_EQ(ftp.Create("127.0.0.1", 0, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ftp.getPort(), 21);
    EXPECT_STREQ(ftp.getUserID(), "anonymous");
    EXPECT_STREQ(ftp.getUserPass(), "");
    EXPECT_TRUE(ftp.Closed());
    EXPECT_STREQ(ftp.m_szRemoteBaseDir, "/as/it/was");
    EXPECT_EQ(ftp.m_szLocalBaseDir, m_Base);
    EXPECT_EQ(ftp.m_nLocalBaseDirLen, static_cast<int>(m_Base.size()));
}

TEST_F(FtpClientTest, CreateCutsThePortTo16Bits) {
    FtpProbe ftp;
    // 0x10000 + 2121 is 67657; its low 16 bits are 2121.
    EXPECT_EQ(ftp.Create("127.0.0.1", 0x10000 + 2121, "u", "p", 0), 1);
    EXPECT_EQ(ftp.getPort(), 2121);
}

TEST_F(FtpClientTest, CreateWithGetRemoteDirReadsItAndDisconnects) {
    FtpProbe ftp;
    // Reading the remote directory needs a login, so Create connects for it. Without
    // FTP_FLAG_STAY_CONNECTED it has to close that connection again before returning.
    EXPECT_EQ(ftp.Create("127.0.0.1", m_Server.Port(), nullptr, nullptr, FTP_FLAG_GET_REMOTE_DIR), 1);
    EXPECT_STREQ(ftp.m_szRemoteBaseDir, "/");
    EXPECT_TRUE(ftp.Closed());
}

TEST_F(FtpClientTest, CreateWithStayConnectedLeavesTheConnectionOpen) {
    FtpProbe ftp;
    EXPECT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    EXPECT_TRUE(ftp.Connected());
    EXPECT_STREQ(ftp.m_szRemoteBaseDir, "/");
    EXPECT_EQ(ftp.DisConnect(), 1);
    EXPECT_TRUE(ftp.Closed());
    // Disconnecting an object that is already closed also counts as success, so callers need not
    // check first.
    EXPECT_EQ(ftp.DisConnect(), 1);
    // Connect takes no arguments: it logs in again with the address, port and user that Create
    // stored.
    EXPECT_EQ(ftp.Connect(), 1);
    EXPECT_TRUE(ftp.Connected());
    EXPECT_EQ(ftp.Connect(), 1);  // again: the first connection is closed, not leaked
    EXPECT_EQ(ftp.DisConnect(), 1);
}

TEST_F(FtpClientTest, WrongPasswordAndServerDownGiveZero) {
    k7test::LogCapture log;
    // Either flag alone makes Create log in, so each one, and the pair, must turn a rejected
    // password into a result of 0 with both handles cleared.
    for (unsigned flags : {FTP_FLAG_STAY_CONNECTED, FTP_FLAG_GET_REMOTE_DIR, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR}) {
        SCOPED_TRACE(flags);
        FtpProbe ftp;
        EXPECT_EQ(CreateAsUser(ftp, flags, "not-the-password"), 0);
        EXPECT_TRUE(ftp.Closed());
        EXPECT_EQ(ftp.Connect(), 0);
        EXPECT_TRUE(ftp.Closed());
        EXPECT_EQ(ftp.CheckFile("anything"), 0);
    }
    // From here on nothing listens on the port, so the failure comes from connecting and not from
    // the login. A fresh object is used so that nothing carries over from the loop.
    m_Server.Stop();
    FtpProbe down;
    EXPECT_EQ(CreateAsUser(down, FTP_FLAG_STAY_CONNECTED), 0);
    EXPECT_TRUE(down.Closed());
    EXPECT_EQ(down.Connect(), 0);
    EXPECT_EQ(down.CheckFile("anything"), 0);
    EXPECT_EQ(down.DownLoadFile("x.txt"), 0);
    EXPECT_EQ(down.DownLoadFile2("x.txt"), 0);
    EXPECT_EQ(down.UploadFile("x.txt"), 0);
    EXPECT_EQ(down.DeleteFile("x.txt"), 0);
    EXPECT_EQ(CurrentDirectory(), m_Base);
    // The failures above may log what they like, but no line may contain the password. The object
    // named down was created with the real one.
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find(FtpTestServer::kPassword), std::string::npos) << line;
}

TEST_F(FtpClientTest, TransfersAfterTheServerWentAwayGiveZero) {
    k7test::WriteFile(Local("a.txt"), "a");
    FtpProbe ftp;
    // The login succeeds first, so the object still holds its handles when the server stops. The
    // calls below must find out by failing, not by seeing a null handle.
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    m_Server.Stop();
    EXPECT_EQ(ftp.UploadFile2("a.txt"), 0);
    EXPECT_EQ(ftp.UploadFile("a.txt", "d/a.txt"), 0);
    EXPECT_EQ(ftp.DownLoadFile2("b.txt"), 0);
    EXPECT_EQ(ftp.DownLoadFile("c/b.txt", "b.txt"), 0);
    EXPECT_EQ(ftp.CheckFile("a.txt"), 0);
    EXPECT_EQ(ftp.DeleteFile("a.txt"), 0);
    // A failed download must not leave an empty local file behind that a later run could take for
    // a finished one.
    EXPECT_FALSE(fs::exists(Local("b.txt")));
    EXPECT_EQ(CurrentDirectory(), m_Base);
    // Closing must work, and report 1, even though the other end is already gone.
    EXPECT_EQ(ftp.DisConnect(), 1);
}

TEST_F(FtpClientTest, BackslashWorkingDirectoryIsStoredWithSlashes) {
    FtpTestServer windowsLike;
    ASSERT_TRUE(windowsLike.Start("/pub/incoming"));
    FtpProbe ftp;
    // The anonymous login is enough here, since only the working directory is read. The fixture's
    // own server plays no part.
    EXPECT_EQ(ftp.Create("127.0.0.1", windowsLike.Port(), nullptr, nullptr, FTP_FLAG_GET_REMOTE_DIR), 1);
    EXPECT_STREQ(ftp.m_szRemoteBaseDir, "/pub/incoming");
}

TEST_F(FtpClientTest, ConvertInternetDirStopsAtLengthAndNewline) {
    struct Case {
        const char* text;
        int length;
        const char* expected;
    };
    // With length 2 only the characters at index 0 and 1 are looked at, so the later backslashes
    // stay. In the third case the newline at index 3 ends the conversion before the length of 6
    // does, so the backslash after it stays too.
    const Case cases[] = {
        {"\\a\\b\\", 5, "/a/b/"},
        {"\\a\\b\\", 2, "/a\\b\\"},
        {"a\\b\n\\c", 6, "a/b\n\\c"},
        {"/already/", 9, "/already/"},
        {"", 0, ""},
    };
    k7NetworkFTP ftp;
    for (const Case& c : cases) {
        // The conversion is done in place, so it needs a writable copy of the literal.
        char text[32];
        std::strcpy(text, c.text);
        ftp.ConvertInternetDir(text, c.length);
        EXPECT_STREQ(text, c.expected) << c.text;
    }
}

// A name or password longer than its field is refused, never cut: a cut one could reach another
// host or account. The longest that fit are kept whole; a refused value is never logged.
TEST_F(FtpClientTest, OverLongAddressUserAndPasswordAreRefused) {
    // These are the longest values accepted: 63 characters for the address and 31 each for user
    // and password. Adding one character to any of them must cause a refusal.
    const std::string address(63, 'a'), user(31, 'u'), password(31, 'p');
    k7test::LogCapture log;
    k7NetworkFTP ftp;
    ASSERT_EQ(ftp.Create(address.c_str(), 21, user.c_str(), password.c_str(), 0), 1);
    EXPECT_TRUE(log.Lines().empty());
    struct Case {
        std::string address, user, password;
        const char* line;
    };
    // Each case makes just one argument too long, so the logged line shows which check refused the
    // call.
    const Case cases[] = {
        {address + "b", user, password, "[k7NetworkFTP] Create: address longer than 63 characters, refused"},
        {address, user + "v", password, "[k7NetworkFTP] Create: user name longer than 31 characters, refused"},
        {address, user, password + "q", "[k7NetworkFTP] Create: password longer than 31 characters, refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        // Port and flags differ from those of the accepted call on purpose. Had Create stored them
        // before refusing, the checks for port 21 and flags 0 below would fail.
        EXPECT_EQ(ftp.Create(c.address.c_str(), 2121, c.user.c_str(), c.password.c_str(), FTP_FLAG_STAY_CONNECTED), 0);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(ftp.getAddress(), address);  // nothing of the refused call was kept
        EXPECT_EQ(ftp.getUserID(), user);
        EXPECT_EQ(ftp.getUserPass(), password);
        EXPECT_EQ(ftp.getPort(), 21);
        EXPECT_EQ(ftp.getFlags(), 0u);
    }
    log.Clear();
    // The refused call is visible only in the log and in the unchanged field, which keeps its
    // former value.
    ftp.setAddress((address + "b").c_str());
    ftp.setUserID((user + "v").c_str());
    ftp.setUserPass((password + "q").c_str());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "[k7NetworkFTP] setAddress: address longer than 63 characters, refused",
                               "[k7NetworkFTP] setUserID: user name longer than 31 characters, refused",
                               "[k7NetworkFTP] setUserPass: password longer than 31 characters, refused"}));
    EXPECT_EQ(ftp.getAddress(), address);
    EXPECT_EQ(ftp.getUserID(), user);
    EXPECT_EQ(ftp.getUserPass(), password);
    // A shorter value must replace the whole field: "short" has to end after five characters, with
    // none of the 31 earlier ones showing behind it.
    ftp.setUserPass("short");
    EXPECT_STREQ(ftp.getUserPass(), "short");
}

TEST_F(FtpClientTest, FlagsAreSetAddedAndRemoved) {
    k7NetworkFTP ftp;
    // 0x5 with 0x2 added is 0x7; taking away 0x1 leaves 0x6.
    ftp.setFlags(0x5);
    ftp.addFlags(0x2);
    ftp.removeFlags(0x1);
    EXPECT_EQ(ftp.getFlags(), 0x6u);
}

TEST_F(FtpClientTest, CopyStartsWithoutTheSourcesConnection) {
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    k7test::WriteFile(m_Server.Path("here.txt"), "here");
    {
        FtpProbe copy;
        // The cast assigns through the base class. The copy takes over user and port but must
        // start with null handles: were the handles shared, its DisConnect or its destructor would
        // close the connection the source still uses.
        static_cast<k7NetworkFTP&>(copy) = ftp;
        EXPECT_TRUE(copy.Closed());
        EXPECT_STREQ(copy.getUserID(), FtpTestServer::kUser);
        EXPECT_EQ(copy.getPort(), m_Server.Port());
        EXPECT_EQ(copy.DisConnect(), 1);
    }
    // Checked after the inner block, when the copy has been destroyed, and confirmed with a real
    // request, since a non-null handle alone would not show that the connection still works.
    EXPECT_TRUE(ftp.Connected());
    EXPECT_EQ(ftp.CheckFile("here.txt"), 1);
    ftp.DisConnect();
}

TEST_F(FtpClientTest, FactoryMakesAnObject) {
    k7NetworkFTP* ftp = k7NetworkFTP::_NewObject();
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->getPort(), 21);
    EXPECT_EQ(ftp->Create("127.0.0.1", m_Server.Port(), nullptr, nullptr, FTP_FLAG_STAY_CONNECTED), 1);
    ftp->Release();  // the destructor closes the open connection
}

// ---- downloads -------------------------------------------------------------------------------

TEST_F(FtpClientTest, DownLoadFileCopiesTextAndBinaryIntoMissingDirectories) {
    fs::create_directories(m_Server.Path("pub"));
    const std::string text = TextContent(), binary = BinaryContent();
    k7test::WriteFile(m_Server.Path("pub/notes.txt"), text);
    k7test::WriteFile(m_Server.Path("pub/level.bin"), binary);
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    // The local path comes first and the server path second. The missing local directories docs
    // and docs/2024 are made on the way.
    EXPECT_NE(ftp.DownLoadFile("docs/2024/notes.txt", "pub/notes.txt"), 0);
    // The download may move through directories while it works, but it must return to the base, or
    // the next relative path would start in the wrong place.
    EXPECT_EQ(CurrentDirectory(), m_Base);
    EXPECT_NE(ftp.DownLoadFile("maps\\v1\\deep\\level.bin", "/pub/level.bin"), 0);  // "\" read too
    EXPECT_EQ(CurrentDirectory(), m_Base);
    // The progress text keeps the path as the caller wrote it, backslashes included, though the
    // file itself lands in maps/v1/deep.
    EXPECT_STREQ(ftp.getLog(), "Download : maps\\v1\\deep\\level.bin\n ");
    EXPECT_EQ(DigestOf(Local("docs/2024/notes.txt")), Digest(text));
    EXPECT_EQ(DigestOf(Local("maps/v1/deep/level.bin")), Digest(binary));
    ftp.DisConnect();
}

TEST_F(FtpClientTest, DownLoadFileOfOneNameLooksItUpInTheServersDirectory) {
    k7test::WriteFile(m_Server.Path("readme.txt"), "read me");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    EXPECT_NE(ftp.DownLoadFile("readme.txt"), 0);  // no directory: into the base, nothing made
    EXPECT_EQ(k7test::ReadFile(Local("readme.txt")), "read me");
    // Exactly one entry, the file itself: a name without a directory part must not create a
    // directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_Base), {}), 1);
    EXPECT_NE(ftp.DownLoadFile("copies/readme.txt"), 0);  // mirrored path, server file by its name
    EXPECT_EQ(k7test::ReadFile(Local("copies/readme.txt")), "read me");
    EXPECT_EQ(CurrentDirectory(), m_Base);
    ftp.DisConnect();
}

TEST_F(FtpClientTest, DownLoadFileOfAMissingFileGivesZeroAndNoFile) {
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    EXPECT_EQ(ftp.DownLoadFile("got/missing.txt", "missing.txt"), 0);
    // The local directory is made before the server's answer is known, so it stays after the
    // failure; the file does not.
    EXPECT_TRUE(fs::is_directory(Local("got")));
    EXPECT_FALSE(fs::exists(Local("got/missing.txt")));
    EXPECT_EQ(CurrentDirectory(), m_Base);
    ftp.DisConnect();
}

TEST_F(FtpClientTest, DownLoadFileBeforeCreateMakesNothing) {
    FtpProbe ftp;
    // No local base is recorded before Create. An empty base joined with the relative path would
    // point at the root of the file system, which is why the next check looks there.
    EXPECT_EQ(ftp.DownLoadFile("k7ftp-test-never-made/f.txt", "f.txt"), 0);
    EXPECT_FALSE(fs::exists("/k7ftp-test-never-made"));
    EXPECT_EQ(CurrentDirectory(), m_Base);
}

TEST_F(FtpClientTest, DownLoadFileRefusesPathsLongerThanTheField) {
    k7test::WriteFile(m_Server.Path("f.txt"), "f");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    // Fits the length to the base: base, slash, directory and "/f.txt" make 307 characters however
    // long the temporary path is. The subtraction is unsigned, so the base must be shorter than
    // 300.
    std::string longDir(300 - m_Base.size(), 'd');
    EXPECT_EQ(ftp.DownLoadFile((longDir + "/f.txt").c_str(), "f.txt"), 0);
    std::string longName(70, 'n');  // one directory name above 63 characters
    EXPECT_EQ(ftp.DownLoadFile((longName + "/f.txt").c_str(), "f.txt"), 0);
    EXPECT_FALSE(fs::exists(Local("f.txt")));
    // The refusal must come before the walk, so not even the first directory may exist.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_Base), {}), 0);
    EXPECT_EQ(CurrentDirectory(), m_Base);
    ftp.DisConnect();
}

// Local names often come from a server's manifest: a ".." that would climb out of the local base
// is refused before anything is made; one that stays inside is followed.
TEST_F(FtpClientTest, DownLoadFileKeepsLocalPathsUnderTheBase) {
    k7test::WriteFile(m_Server.Path("level.pak"), "pak");
    // The base lies two levels below m_Base on purpose. A path that climbs one or two levels too
    // far still lands inside the temporary directory, where the entry count further down would
    // reveal it.
    const std::string base = Local("base/inner");
    fs::create_directories(base);
    ASSERT_EQ(chdir(base.c_str()), 0);
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    // Each path leaves the base at some point or names no file below it. For instance
    // "a/b/../../../level.pak" goes down two and up three, ending one level above. The backslash
    // forms and the "C:" prefix must not hide the "..".
    for (const char* path : {"../../escaped/level.pak", "../level.pak", "a/../../level.pak", "..\\..\\escaped\\level.pak",
                             "./../level.pak", "C:..\\level.pak", "a/b/../../../level.pak", "a/..", ".."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ftp.DownLoadFile(path, "level.pak"), 0);
        EXPECT_EQ(CurrentDirectory(), base);
    }
    EXPECT_EQ(ftp.DownLoadFile2("../level.pak"), 0);  // the chunked download: under the current directory
    EXPECT_EQ(ftp.DownLoadFile2("sub/../../level.pak"), 0);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(m_Base), {}), 2);  // base, base/inner
    // Reduces to b/level.pak: "a" is cancelled by the ".." after it and "." adds nothing. The path
    // is reduced before directories are made, so "a" must not appear on disk.
    EXPECT_NE(ftp.DownLoadFile("a/../b/./level.pak", "level.pak"), 0);
    EXPECT_EQ(k7test::ReadFile(base + "/b/level.pak"), "pak");
    EXPECT_FALSE(fs::exists(base + "/a"));
    EXPECT_NE(ftp.DownLoadFile("/abs/level.pak", "level.pak"), 0);  // a leading "/" stays under the base too
    EXPECT_EQ(k7test::ReadFile(base + "/abs/level.pak"), "pak");
    EXPECT_EQ(CurrentDirectory(), base);
    ftp.DisConnect();
}

TEST_F(FtpClientTest, DownLoadFile2WritesEveryByteAndLogsProgress) {
    fs::create_directories(m_Server.Path("pub"));
    const std::string binary = BinaryContent();
    k7test::WriteFile(m_Server.Path("pub/data.bin"), binary);
    // 2048 bytes is a multiple of 1024 while the 73260 of the other file is not, so the end of the
    // data is tried both on and off such a block edge.
    k7test::WriteFile(m_Server.Path("two.bin"), Bytes(2048, 4));
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    // DownLoadFile2 makes no directories, unlike DownLoadFile, so the local one has to exist
    // before the call.
    fs::create_directories(Local("pub"));
    EXPECT_EQ(ftp.DownLoadFile2("pub/data.bin"), 1);
    EXPECT_EQ(DigestOf(Local("pub/data.bin")), Digest(binary));
    // The last progress text is the path as passed, a space and the total number of bytes:
    // "pub/data.bin 73260".
    EXPECT_EQ(ftp.getLog(), "pub/data.bin " + std::to_string(binary.size()));
    EXPECT_EQ(ftp.DownLoadFile2("two.bin"), 1);
    EXPECT_STREQ(ftp.getLog(), "two.bin 2048");
    EXPECT_EQ(k7test::ReadFile(Local("two.bin")), Bytes(2048, 4));
    EXPECT_EQ(CurrentDirectory(), m_Base);
    ftp.DisConnect();
}

TEST_F(FtpClientTest, DownLoadFile2IntoTheCurrentDirectory) {
    k7test::WriteFile(m_Server.Path("here.txt"), "here");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    fs::create_directories(Local("elsewhere"));
    // Moves away after Create has recorded m_Base as the local base. The chunked download must
    // follow the current directory and not that base.
    ASSERT_EQ(chdir(Local("elsewhere").c_str()), 0);
    EXPECT_EQ(ftp.DownLoadFile2("here.txt"), 1);
    EXPECT_EQ(k7test::ReadFile(Local("elsewhere/here.txt")), "here");
    EXPECT_EQ(CurrentDirectory(), Local("elsewhere"));
    ftp.DisConnect();
}

TEST_F(FtpClientTest, DownLoadFile2Failures) {
    k7test::WriteFile(m_Server.Path("f.txt"), "f");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    EXPECT_EQ(ftp.DownLoadFile2("missing.txt"), 0);
    EXPECT_FALSE(fs::exists(Local("missing.txt")));
    EXPECT_EQ(ftp.DownLoadFile2("nodir/../f.txt"), 0);  // the local directory does not exist
    {
        // The inner block ends this capture before the next one begins, so each sees just its own
        // lines.
        k7test::LogCapture log;
        EXPECT_EQ(ftp.DownLoadFile2(nullptr), 0);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"Asserted : pszPath"});
    }
    ftp.DisConnect();
    // After DisConnect the handle is null. The assertion writes its line and the call returns 0;
    // it does not end the process.
    k7test::LogCapture log;
    EXPECT_EQ(ftp.DownLoadFile2("f.txt"), 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Asserted : m_hFtp"});
    EXPECT_FALSE(fs::exists(Local("f.txt")));
}

// ---- uploads ---------------------------------------------------------------------------------

TEST_F(FtpClientTest, UploadFileCopiesTextAndBinaryIntoMissingRemoteDirectories) {
    const std::string text = TextContent(), binary = BinaryContent();
    k7test::WriteFile(Local("notes.txt"), text);
    k7test::WriteFile(Local("level.bin"), binary);
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    EXPECT_EQ(ftp.UploadFile("notes.txt", "docs/2024/notes.txt"), 1);
    // The log names the local file and the bytes sent, here "notes.txt 10690".
    EXPECT_EQ(ftp.getLog(), "notes.txt " + std::to_string(text.size()));
    // An absolute local path and a remote path with backslashes: the server must receive them as
    // nested directories and not as one long name.
    EXPECT_EQ(ftp.UploadFile(Local("level.bin").c_str(), "maps\\v1\\deep\\level.bin"), 1);
    EXPECT_EQ(DigestOf(m_Server.Path("docs/2024/notes.txt")), Digest(text));
    EXPECT_EQ(DigestOf(m_Server.Path("maps/v1/deep/level.bin")), Digest(binary));
    // Back in the remote base: a plain UploadFile2 lands at the top.
    EXPECT_EQ(ftp.UploadFile2("notes.txt"), 1);
    EXPECT_EQ(DigestOf(m_Server.Path("notes.txt")), Digest(text));
    EXPECT_EQ(CurrentDirectory(), m_Base);
    ftp.DisConnect();
}

TEST_F(FtpClientTest, UploadFileOfOneNameGoesToTheServersDirectoryThenBackToTheBase) {
    k7test::WriteFile(Local("a.txt"), "a");
    k7test::WriteFile(Local("b.txt"), "b");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    // Made beforehand so that CheckRemoteDir returns 1, its answer for a directory that already
    // existed and is now current.
    fs::create_directories(m_Server.Path("inbox"));
    ASSERT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "/inbox/"), 1);  // the server's directory is now /inbox
    // One name without a directory goes where the server currently is, then UploadFile returns to
    // the remote base "/". The next upload proves the return, since UploadFile2 does not change
    // directory and b.txt arrives at the top.
    EXPECT_EQ(ftp.UploadFile("a.txt"), 1);
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("inbox/a.txt")), "a");
    EXPECT_EQ(ftp.UploadFile2("b.txt"), 1);
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("b.txt")), "b");
    ftp.DisConnect();
}

TEST_F(FtpClientTest, UploadFileWithoutRemoteBaseWorksFromTheServersDirectory) {
    k7test::WriteFile(Local("a.txt"), "a");
    k7test::WriteFile(Local("b.txt"), "b");
    FtpProbe ftp;
    // Without FTP_FLAG_GET_REMOTE_DIR there is no stored remote base to return to. Were the server
    // left in /x/y/z, the second upload would end up in /x/y/z/x/y/z/b.txt.
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    EXPECT_EQ(ftp.UploadFile("a.txt", "x/y/z/a.txt"), 1);
    EXPECT_EQ(ftp.UploadFile("b.txt", "x/y/z/b.txt"), 1);  // relative to "/" again, not to /x/y/z
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("x/y/z/a.txt")), "a");
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("x/y/z/b.txt")), "b");
    ftp.DisConnect();
}

TEST_F(FtpClientTest, UploadFile2IgnoresTheRemoteDirectoriesAndLogsProgress) {
    k7test::WriteFile(Local("two.bin"), Bytes(2048, 8));
    k7test::WriteFile(Local("odd.bin"), Bytes(2500, 9));
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    // Only the last part of the remote path is used, so the file arrives as two.bin in the
    // server's current directory and "not/used" is not needed there.
    EXPECT_EQ(ftp.UploadFile2("two.bin", "not/used/two.bin"), 1);
    EXPECT_STREQ(ftp.getLog(), "two.bin 2048");
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("two.bin")), Bytes(2048, 8));
    // With no remote name given, the last part of the local path becomes the name on the server,
    // while the progress text keeps the full path.
    EXPECT_EQ(ftp.UploadFile2(Local("odd.bin").c_str()), 1);
    EXPECT_EQ(ftp.getLog(), Local("odd.bin") + " 2500");
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("odd.bin")), Bytes(2500, 9));
    // An empty file has no block to send, yet the remote file must still be created.
    k7test::WriteFile(Local("empty.bin"), "");
    EXPECT_EQ(ftp.UploadFile2("empty.bin"), 1);
    EXPECT_TRUE(fs::exists(m_Server.Path("empty.bin")));
    ftp.DisConnect();
}

TEST_F(FtpClientTest, UploadOfAMissingLocalFileLeavesTheRemoteFile) {
    k7test::WriteFile(m_Server.Path("keep.txt"), "precious");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    // The local file has to be found missing before the server is told to store anything, because
    // storing replaces the remote file of that name.
    EXPECT_EQ(ftp.UploadFile2("keep.txt"), 0);
    EXPECT_EQ(ftp.UploadFile("keep.txt"), 0);
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("keep.txt")), "precious");
    ftp.DisConnect();
}

TEST_F(FtpClientTest, UploadIntoARemoteDirectoryThatCannotBeMadeLogsAndFails) {
    k7test::WriteFile(Local("a.txt"), "a");
    FtpProbe ftp;  // anonymous may read only
    ASSERT_EQ(ftp.Create("127.0.0.1", m_Server.Port(), nullptr, nullptr,
                         FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    k7test::LogCapture log;
    EXPECT_EQ(ftp.UploadFile("a.txt", "new/a.txt"), 0);
    // The remote walk logs the first line when it can't create the directory, and UploadFile adds
    // the second when it gives up.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"리모트 폴더를 생성하지 못했습니다.\n",
                                                     "[k7NetworkFTP::UplodaFile] - error set current directory fail.\n"}));
    EXPECT_FALSE(fs::exists(m_Server.Path("new")));
    log.Clear();
    // With no directory in the path there is no walk to fail, so the refusal shows in the result
    // alone and nothing is logged.
    EXPECT_EQ(ftp.UploadFile("a.txt"), 0);  // the server refuses the file itself
    EXPECT_TRUE(log.Lines().empty());
    ftp.DisConnect();
}

TEST_F(FtpClientTest, TransfersWithoutConnectionAssert) {
    k7test::WriteFile(Local("a.txt"), "a");
    FtpProbe ftp;
    // Flags 0 lets Create succeed without connecting, so the handle is still null when the
    // transfers begin. They assert and do not connect by themselves.
    ASSERT_EQ(CreateAsUser(ftp, 0), 1);
    k7test::LogCapture log;
    EXPECT_EQ(ftp.UploadFile2("a.txt"), 0);
    EXPECT_EQ(ftp.DeleteFile("a.txt"), 0);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Asserted : m_hFtp", "Asserted : m_hFtp"}));
}

// ---- CheckFile, DeleteFile --------------------------------------------------------------------

TEST_F(FtpClientTest, CheckFileWithoutStayingConnectedConnectsForTheCall) {
    k7test::WriteFile(m_Server.Path("there.txt"), "x");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, 0), 1);
    // Without the stay-connected flag CheckFile opens a connection of its own and must close it on
    // each path: found, not found and wildcard.
    EXPECT_EQ(ftp.CheckFile("there.txt"), 1);
    EXPECT_TRUE(ftp.Closed());
    EXPECT_EQ(ftp.CheckFile("absent.txt"), 0);
    EXPECT_TRUE(ftp.Closed());
    // The name may be a pattern; "*.txt" matches there.txt.
    EXPECT_EQ(ftp.CheckFile("*.txt"), 1);
    EXPECT_TRUE(ftp.Closed());
}

TEST_F(FtpClientTest, CheckFileStayingConnectedUsesTheConnection) {
    fs::create_directories(m_Server.Path("d"));
    k7test::WriteFile(m_Server.Path("d/there.txt"), "x");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    EXPECT_EQ(ftp.CheckFile("d/there.txt"), 1);
    EXPECT_TRUE(ftp.Connected());
    EXPECT_EQ(ftp.CheckFile("d/absent.txt"), 0);
    EXPECT_TRUE(ftp.Connected());
    // A directory counts as present too.
    EXPECT_EQ(ftp.CheckFile("/d"), 1);
    ftp.DisConnect();
    k7test::LogCapture log;
    // The stay-connected flag is still set after DisConnect, so CheckFile relies on the open
    // connection, finds none and asserts, whereas without the flag it would connect for the call.
    EXPECT_EQ(ftp.CheckFile("d/there.txt"), 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Asserted : m_hFtp"});
}

// A server whose listing does not end: CheckFile stops at the layer's bound, says why, and
// leaves the object as it found it.
TEST_F(FtpClientTest, CheckFileOfAnEndlessListingFailsAndSaysWhy) {
    FtpTestServer endless;
    ASSERT_TRUE(endless.StartWith({"--huge-listing", std::to_string(12 << 20)}));
    FtpProbe ftp;
    // Flags 0 makes CheckFile connect for itself, so the refused listing also tests that the
    // connection is closed on the failure path.
    ASSERT_EQ(ftp.Create("127.0.0.1", endless.Port(), nullptr, nullptr, 0), 1);
    k7test::LogCapture log;
    EXPECT_EQ(ftp.CheckFile("level.pak"), 0);
    EXPECT_TRUE(ftp.Closed());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[k7NetworkFTP::CheckFile] - the server's listing is too long, refused.\n"});
}

TEST_F(FtpClientTest, DeleteFileRemovesTheRemoteFile) {
    k7test::WriteFile(m_Server.Path("old.txt"), "x");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    EXPECT_NE(ftp.DeleteFile("old.txt"), 0);
    EXPECT_FALSE(fs::exists(m_Server.Path("old.txt")));
    // The second attempt fails because the file is gone, which shows that the first result was not
    // given regardless of the outcome.
    EXPECT_EQ(ftp.DeleteFile("old.txt"), 0);
    ftp.DisConnect();
}

// ---- directory walks ---------------------------------------------------------------------------

TEST_F(FtpClientTest, CheckDirectoryOnAnExistingDirectoryMakesItCurrent) {
    fs::create_directories(Local("there"));
    k7NetworkFTP ftp;
    // The result 1 means that the directory was already there and is now current. The path ends in
    // a slash, so its last part is read as a directory.
    EXPECT_EQ(ftp.CheckDirectory((Local("there") + "/").c_str()), 1);
    EXPECT_EQ(CurrentDirectory(), Local("there"));
}

TEST_F(FtpClientTest, CheckDirectoryCreatesMissingParents) {
    k7NetworkFTP ftp;
    // The result is 0 although the directories are made: it tells whether the path existed before,
    // not whether the call worked. Callers must look at the disk, or call again, to know.
    EXPECT_EQ(ftp.CheckDirectory((m_Base + "/a/b/c/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(Local("a/b/c")));
    EXPECT_EQ(CurrentDirectory(), Local("a/b"));  // the walk ends in the last parent
    // The walk has moved the process into a/b, so it must go back before the relative path is
    // tried.
    ASSERT_EQ(chdir(m_Base.c_str()), 0);
    EXPECT_EQ(ftp.CheckDirectory("rel\\sub\\deep\\"), 0);  // relative, "\" read as a separator
    EXPECT_TRUE(fs::is_directory(Local("rel/sub/deep")));
    EXPECT_EQ(ftp.CheckDirectory((m_Base + "/a/b/c/").c_str()), 1);
}

TEST_F(FtpClientTest, CheckDirectoryKeepsDotsInNamesAndRefusesLongNames) {
    k7NetworkFTP ftp;
    EXPECT_EQ(ftp.CheckDirectory((m_Base + "/v1.2/data.old/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(Local("v1.2/data.old")));
    // A name cut at its dot would leave "v1" here in place of "v1.2".
    EXPECT_FALSE(fs::exists(Local("v1")));
    ASSERT_EQ(chdir(m_Base.c_str()), 0);
    // 63 characters is the longest name accepted. Both this call and the one with 64 return 0, one
    // for a directory just made and one for a refusal, so only the check on disk tells them apart.
    EXPECT_EQ(ftp.CheckDirectory((m_Base + "/" + std::string(63, 'n') + "/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(Local(std::string(63, 'n'))));
    EXPECT_EQ(ftp.CheckDirectory((m_Base + "/" + std::string(64, 'm') + "/").c_str()), 0);
    EXPECT_FALSE(fs::exists(Local(std::string(64, 'm'))));
    EXPECT_EQ(ftp.CheckDirectory(""), 0);
    EXPECT_EQ(ftp.CheckDirectory(nullptr), 0);
}

TEST_F(FtpClientTest, CheckRemoteDirCreatesMissingParents) {
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    k7test::LogCapture log;
    // Follows the same rule as the local walk: 0 for a path that had to be made, ending in its
    // parent, then 1 once it exists. The second call is what makes r3 current for the upload
    // below.
    EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "/r1/r2.x/r3/"), 0);
    EXPECT_TRUE(fs::is_directory(m_Server.Path("r1/r2.x/r3")));
    EXPECT_FALSE(fs::exists(m_Server.Path("r1/r2")));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "/r1/r2.x/r3/"), 1);
    k7test::WriteFile(Local("f.txt"), "f");
    EXPECT_EQ(ftp.UploadFile2("f.txt"), 1);  // into the directory made current
    EXPECT_EQ(k7test::ReadFile(m_Server.Path("r1/r2.x/r3/f.txt")), "f");
    EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, ("/r1/" + std::string(70, 'x') + "/").c_str()), 0);
    // Returns to the root, so that the relative walk after it starts from a known directory
    // whatever the refused one left behind.
    EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "/"), 1);
    EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "p/q/r/"), 0);  // relative: under the current directory
    EXPECT_TRUE(fs::is_directory(m_Server.Path("p/q/r")));
    ftp.DisConnect();
}

// A ":" second in "/:x/..." is a directory name, not a drive: the walk stays absolute, makes the
// directories exactly there and nothing elsewhere, relative paths included (anchored at "/:x" once).
TEST_F(FtpClientTest, CheckRemoteDirUnderAColonNameMakesExactlyThosePaths) {
    ASSERT_TRUE(fs::create_directory(m_Server.Path(":x")));
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED), 1);
    // Each path is walked from /:x, so the expected directory is the same whether the path names
    // /:x itself or is relative to it.
    const struct {
        const char* walked;
        const char* made;  // under the server's root
    } cases[] = {
        {"/:x/a/b/", ":x/a/b"},
        {"c/d/", ":x/c/d"},
        {"::e/f/", ":x/::e/f"},  // anchored before it is split: no drive is taken from it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walked);
        ASSERT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "/:x/"), 1);
        // The first walk makes the directories and gives 0. Repeating it from the same start must
        // give 1, which shows that both walks resolve the path to the same place.
        EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, c.walked), 0);
        EXPECT_TRUE(fs::is_directory(m_Server.Path(c.made)));
        ASSERT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, "/:x/"), 1);  // the walk ended in the parent
        EXPECT_EQ(ftp.CheckRemoteDir(ftp.m_hFtp, c.walked), 1);
    }
    // Lists the server's root by name: a relative path started from "/" and not from "/:x" would
    // leave "c" or "::e" here next to ":x".
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(m_Server.Path("")))
        top.push_back(entry.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{":x"});  // nothing made beside it
    ftp.DisConnect();
}


// ---- a folder that cannot be made, and bounded calls ----------------------------------------------

// A file where a folder should be: the walk makes nothing a level up, on either side.
TEST_F(FtpClientTest, AFolderThatCannotBeMadeMakesNothingALevelUp) {
    k7test::WriteFile(Local("blocked"), "a file, not a folder");
    k7NetworkFTP local;
    EXPECT_EQ(local.CheckDirectory((m_Base + "/blocked/sub/").c_str()), 0);
    EXPECT_FALSE(fs::exists(Local("sub"))) << "made beside the file instead of inside it";
    ASSERT_EQ(chdir(m_Base.c_str()), 0);

    k7test::WriteFile(m_Server.Path("blocked"), "a file, not a folder");
    k7test::WriteFile(Local("a.txt"), "a");
    FtpProbe ftp;
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    k7test::LogCapture log;
    EXPECT_EQ(ftp.UploadFile("a.txt", "blocked/sub/a.txt"), 0);
    EXPECT_FALSE(fs::exists(m_Server.Path("sub"))) << "made beside the file on the server";
    EXPECT_FALSE(fs::exists(m_Server.Path("a.txt")));
    EXPECT_TRUE(log.Contains("[k7NetworkFTP::UplodaFile] - error set current directory fail.\n"));
    ftp.DisConnect();
}

// A port that takes connections (the system's backlog) but whose server never says a word.
class SilentPort {
public:
    SilentPort() {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_Fd >= 0 && bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_Fd, 16) == 0 && getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_Port = ntohs(address.sin_port);
    }
    ~SilentPort() {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    int Port() const { return m_Port; }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The host's time limit ends a login that gets no greeting, and a download that drips, whatever
// the layer's own stall timeouts; the reason is the time-out.
TEST_F(FtpClientTest, TimeLimitBoundsEveryCallAgainstSilentAndDrippingServers) {
    SilentPort silent;
    ASSERT_GT(silent.Port(), 0);
    for (unsigned flags : {FTP_FLAG_STAY_CONNECTED, FTP_FLAG_GET_REMOTE_DIR}) {
        SCOPED_TRACE(flags);
        FtpProbe ftp;
        ftp.setTimeLimit(1000);
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(ftp.Create("127.0.0.1", silent.Port(), nullptr, nullptr, flags), 0);
        double seconds = SecondsSince(begin);
        std::printf("Create against a silent server: %.2f s\n", seconds);
        EXPECT_LT(seconds, 1.5);
        EXPECT_EQ(k7Net::GetLastError(), 12002);
        EXPECT_TRUE(ftp.Closed());
    }

    FtpTestServer dripping;  // 100 bytes a second
    ASSERT_TRUE(dripping.StartWith({"--drip", "100:1.0"}));
    k7test::WriteFile(dripping.Path("slow.bin"), Bytes(3000, 5));
    struct Case {
        const char* what;
        int (*call)(k7NetworkFTP&);
    } cases[] = {
        {"DownLoadFile", [](k7NetworkFTP& f) { return f.DownLoadFile("got/slow.bin", "slow.bin"); }},
        {"DownLoadFile2", [](k7NetworkFTP& f) { return f.DownLoadFile2("slow.bin"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FtpProbe ftp;
        ftp.setTimeLimit(1000);
        ASSERT_EQ(ftp.Create("127.0.0.1", dripping.Port(), FtpTestServer::kUser, FtpTestServer::kPassword,
                             FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(ftp), 0);
        double seconds = SecondsSince(begin);
        std::printf("%s of 3000 bytes at 100 bytes/s: %.2f s\n", c.what, seconds);
        EXPECT_LT(seconds, 1.5);
        EXPECT_GE(seconds, 0.9);
        EXPECT_EQ(k7Net::GetLastError(), 12002);
        if (c.call == cases[0].call) {  // the chunked one keeps what arrived, as after any cut
            EXPECT_FALSE(fs::exists(Local("got/slow.bin"))) << "a cut download leaves no file";
        }
        EXPECT_EQ(CurrentDirectory(), m_Base);
        ftp.DisConnect();
    }

    // Within the limit a transfer is whole.
    k7test::WriteFile(m_Server.Path("quick.bin"), Bytes(200000, 6));
    FtpProbe ftp;
    ftp.setTimeLimit(5000);
    EXPECT_EQ(ftp.getTimeLimit(), 5000u);
    ASSERT_EQ(CreateAsUser(ftp, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR), 1);
    EXPECT_NE(ftp.DownLoadFile("quick.bin"), 0);
    EXPECT_EQ(DigestOf(Local("quick.bin")), Digest(Bytes(200000, 6)));
    ftp.DisConnect();
}

}  // namespace
