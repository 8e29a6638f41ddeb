// k7frame, the frame tool, run as its users run it: decode of crafted byte streams, send against
// the demo echo server and against plain peers that misbehave, listen with clients that do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"
#include "k7TlsEchoPeer.h"
#include "k7TlsTestPki.h"

namespace {

using k7test::Frame;
using k7test::ReadFile;
using k7test::TempDir;
using k7test::WaitUntil;
using k7test::WriteFile;

// One run of k7frame with its standard input from a file and its output into files.
class Tool {
public:
    // Has to be spelled out: the deleted copy constructor below already counts as a declared
    // constructor and suppresses the implicit default one.
    Tool() = default;
    // Ends a child that Wait() did not reap, either because the test never waited or because the
    // deadline passed. The waitpid() after the kill keeps it from staying behind as a zombie.
    ~Tool() {
        // The test for a positive pid matters: kill() takes -1 as every process the caller may
        // signal, and -1 is the value m_Pid has before Start() and after a successful Wait().
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGKILL);
            ::waitpid(m_Pid, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would then kill and reap it.
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // Returns void because gtest's ASSERT macros return from the function they stand in. A failed
    // fork therefore ends Start() but not the calling test, and leaves m_Pid at -1.
    void Start(const std::vector<std::string>& arguments, const std::string& input = "") {
        // Written before the fork because the child opens it read-only. With the default empty
        // input the tool meets the end of its standard input at once and cannot wait for a
        // terminal.
        WriteFile(m_Dir.File("in"), input);
        std::vector<std::string> argv{K7FRAME};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // These point into the strings of argv, so argv must not grow or change once they are
        // taken. execv() wants char* rather than const char*, which is why argv holds copies of
        // the arguments.
        std::vector<char*> pointers;
        for (std::string& argument : argv)
            pointers.push_back(argument.data());
        // execv() finds the end of the argument list by this null pointer.
        pointers.push_back(nullptr);
        // The paths are made before the fork, like the argument array, so that the child allocates
        // nothing. In a process with several threads a forked child may call just
        // async-signal-safe functions until it execs, and open, dup2, execv and _exit are among
        // them.
        std::string in = m_Dir.File("in"), out = m_Dir.File("out"), err = m_Dir.File("err");
        m_Pid = ::fork();
        ASSERT_GE(m_Pid, 0);
        // Child branch: puts the three files in place of descriptors 0, 1 and 2 and becomes the
        // tool. If execv() returns, it failed, and _exit(127) reports that with the status a shell
        // uses for a command it cannot run. _exit also skips the exit handlers and stdio buffers
        // inherited from the test process.
        if (m_Pid == 0) {
            ::dup2(::open(in.c_str(), O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
    }
    // The exit status (128 + signal when killed); -1 when it did not end in time (it is then killed).
    int Wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        // Written by waitpid() inside the polling lambda, and meaningful once that call has
        // returned the pid.
        int status = 0;
        // WNOHANG makes waitpid() return 0 while the child runs, so the condition turns true at
        // the poll that reaps it. On a timeout m_Pid keeps its value: the child runs on until the
        // destructor kills it, and Out() and Err() can still be read for the failure message.
        bool ended = WaitUntil([&] { return ::waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, deadline);
        if (!ended)
            return -1;
        // The pid is free for reuse once reaped, so it is forgotten here to keep the destructor
        // from signalling an unrelated process.
        m_Pid = -1;
        // A tool that exits with 4 gives 4; one ended by SIGKILL (9) gives 137. A crash therefore
        // cannot be mistaken for one of the small exit statuses the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // For use between Start() and the Wait() that reaps the child, while m_Pid names a live
    // process. The listen tests send SIGTERM and then take the exit status from Wait().
    void Signal(int signal) { ::kill(m_Pid, signal); }
    // Reads the whole file again on each call, so it can be polled while the tool runs. It then
    // shows what the tool has written out so far; the text is final once Wait() has reaped the
    // child.
    std::string Out() const { return ReadFile(m_Dir.File("out")); }
    std::string Err() const { return ReadFile(m_Dir.File("err")); }
    bool OutContains(const std::string& text) const { return Out().find(text) != std::string::npos; }

private:
    // One directory per Tool, so a listener and a client that run at the same time do not write to
    // the same files. The destructor body ends the child before this member is destroyed.
    TempDir m_Dir;
    // The child to signal and reap, or -1 when there is none.
    int m_Pid = -1;
};

// What a finished run left behind. The two output streams are kept apart because many tests
// require one of them to be empty.
struct Result {
    // As Wait() returns it: the exit status, 128 plus the signal number, or -1 for a run that did
    // not end in time.
    int status;
    std::string out, err;
};

// For commands that end by themselves: starts the tool, waits, then collects its output. Tests
// that must act while the tool runs, such as those with a listener or a scripted peer, use Tool
// directly.
Result RunTool(const std::vector<std::string>& arguments, const std::string& input = "") {
    Tool tool;
    tool.Start(arguments, input);
    int status = tool.Wait();
    // The output is read after Wait(), so it is complete for a run that ended, and it is copied
    // out before the Tool and its directory go away. After a timeout the status is -1 and the
    // strings hold what was written until then.
    return {status, tool.Out(), tool.Err()};
}

// Meant for the message side of an assertion, which gtest evaluates just when the assertion fails.
std::string Describe(const Result& result) { return "stdout:\n" + result.out + "stderr:\n" + result.err; }

// A scrambled frame as the library builds it.
std::string ScrambledFrame(uint16_t protocol, const std::string& data, uint32_t key) {
    // The data goes in before Encript(), and the size is read after it, so the bytes returned are
    // the finished frame. For "secret" the tests expect ten of them: a size word of 0x8006 (the
    // length 6 with the top bit set as the scramble flag), the protocol and six data bytes.
    k7NetworkPacket packet(protocol);
    // The length is narrowed to 16 bits, so data has to be short enough for a frame; the callers
    // pass "secret".
    packet.WriteData(data.data(), static_cast<uint16_t>(data.size()));
    packet.Encript(key);
    return std::string(packet.GetPacketBuffer(), static_cast<size_t>(packet.GetPacketSize()));
}

// Opens a raw client connection for tests that need control over the exact bytes sent. The caller
// owns the descriptor and closes it. A failed connect is recorded with EXPECT, since ASSERT cannot
// be used in a function that returns a value.
int ConnectLoopback(int port) {
    // SOCK_CLOEXEC keeps the descriptor out of tools started later. An inherited copy would hold
    // the connection open after the test has closed its own.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

// --- decode --------------------------------------------------------------------------------------

struct DecodeCase {
    // Shown by SCOPED_TRACE, so a failure inside the loop tells which case it belongs to.
    const char* name;
    // Fed to the tool on standard input as it stands, including the faulty tail.
    std::string bytes;
    // The exit status: 0 for a stream that ends on a frame boundary, 4 for a framing fault. Whole
    // frames ahead of a fault are still expected in the output.
    int status;
    std::vector<std::string> out;  // lines expected on standard output, in this order
    std::string err;               // expected on standard error ("" for nothing)
};

TEST(K7FrameDecode, CraftedStreams) {
    // The size word counts the data without the 4-byte header, so 8908 data bytes (0x22cc) make a
    // frame of 8912. One byte more is the over-long case further down.
    const std::string largest = Frame(9, std::string(8908, 'z'));
    // The byte positions follow from the header size. Frame(7, four bytes) takes 8 bytes, so the
    // empty frame starts at 8 and the stream ends at 12. Frame(1, "ab") takes 6, so the cut frame
    // after it is reported at byte 6: "hello" would need 4 + 5 = 9 bytes and substr leaves 6. In
    // 0xffff the top bit is the scramble flag, and the low 15 bits still announce 32767 data
    // bytes. The explicit length in the first case keeps the zero bytes, which would otherwise end
    // the literal.
    const DecodeCase cases[] = {
        {"two frames, one empty", Frame(7, std::string("\x01\x00\x00\x00", 4)) + Frame(9, ""), 0,
         {"frame 1 at byte 0: size word 0x0004 (data length 4, frame length 8, plain), protocol 7",
          "    0000  01 00 00 00                                      ....",
          "frame 2 at byte 8: size word 0x0000 (data length 0, frame length 4, plain), protocol 9", "2 frames, 12 bytes"},
         ""},
        {"empty input", "", 0, {"0 frames, 0 bytes"}, ""},
        {"largest frame", largest, 0, {"size word 0x22cc (data length 8908, frame length 8912, plain), protocol 9"}, ""},
        {"cut in the data", Frame(1, "ab") + Frame(7, "hello").substr(0, 6), 4,
         {"frame 1 at byte 0:"},
         "cut frame at byte 6: size word 0x0005 announces a 9-byte frame, only 6 bytes follow"},
        {"cut in the size word", Frame(1, "") + "\x05", 4, {"frame 1 at byte 0:"},
         "cut frame at byte 4: 1 byte left, a size word takes 2"},
        {"one byte over the limit", k7test::FrameHeader(3, 8909) + std::string(8909, 'x'), 4, {},
         "over-long frame at byte 0: size word 0x22cd announces 8909 data bytes, at most 8908 fit a frame"},
        {"scramble flag does not hide the length", Frame(1, "ok") + "\xff\xff\x00\x00", 4, {"frame 1 at byte 0:"},
         "over-long frame at byte 6: size word 0xffff announces 32767 data bytes"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = RunTool({"decode"}, c.bytes);
        EXPECT_EQ(result.status, c.status) << Describe(result);
        // Each search starts where the previous match began, which enforces the order of the
        // lines. After a miss the position is npos, so the searches that follow in this case fail
        // as well; the first failure is the one to read.
        size_t position = 0;
        for (const std::string& line : c.out) {
            position = result.out.find(line, position);
            EXPECT_NE(position, std::string::npos) << line << "\n" << Describe(result);
        }
        // Without an expected message standard error has to be empty, so a stray warning fails the
        // case. With one, a part of the text is enough.
        if (c.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.err), std::string::npos) << Describe(result);
    }
}

TEST(K7FrameDecode, HexInputFileAndScrambledFrames) {
    TempDir dir;
    // A scrambled frame followed by a plain one, so that one stream shows both treatments. The
    // first takes 4 + 6 = 10 bytes, which puts the second at byte 10.
    WriteFile(dir.File("frames"), ScrambledFrame(513, "secret", 0x1234) + Frame(2, "x"));
    // Without the key the tool can still split the stream, because length and flag are readable in
    // the size word. The run succeeds and shows the scrambled bytes as they are.
    Result plain = RunTool({"decode", dir.File("frames")});
    EXPECT_EQ(plain.status, 0) << Describe(plain);
    // The expected text stops before the protocol number, since without the key the tool prints
    // that as sent, still scrambled.
    EXPECT_NE(plain.out.find("size word 0x8006 (data length 6, frame length 10, scrambled), protocol "),
              std::string::npos);
    EXPECT_NE(plain.out.find(" as sent (still scrambled: no --scramble key)"), std::string::npos) << plain.out;
    // Guards the test itself: if the plain text showed up here, the frame would not have been
    // scrambled and the keyed run below would prove nothing.
    EXPECT_EQ(plain.out.find("secret"), std::string::npos) << plain.out;

    // The same file with the key given in hexadecimal. The second frame must still read as plain,
    // which shows that the key is applied by the flag of each frame and not to the whole stream.
    Result keyed = RunTool({"decode", dir.File("frames"), "--scramble", "0x1234"});
    EXPECT_EQ(keyed.status, 0) << Describe(keyed);
    EXPECT_NE(keyed.out.find("scrambled), protocol 513 (descrambled with key 0x00001234)"), std::string::npos)
        << keyed.out;
    EXPECT_NE(keyed.out.find("73 65 63 72 65 74                                secret"), std::string::npos) << keyed.out;
    EXPECT_NE(keyed.out.find("frame 2 at byte 10: size word 0x0001 (data length 1, frame length 5, plain), protocol 2"),
              std::string::npos);

    // With --hex the input is text. Both words are little-endian: 01 00 is a data length of 1, 02
    // 00 is protocol 2, and 78 is the letter x. The trailing newline must not disturb the parse.
    Result hex = RunTool({"decode", "--hex", "-"}, "01 00 02 00 78\n");
    EXPECT_EQ(hex.status, 0) << Describe(hex);
    EXPECT_NE(hex.out.find("frame 1 at byte 0: size word 0x0001 (data length 1, frame length 5, plain), protocol 2"),
              std::string::npos);
}

// A file that cannot be read is named with the system's reason, for decode and for send --file.
TEST(K7FrameDecode, UnreadableFileNamesTheSystemsReason) {
    TempDir dir;
    // Three ways to fail: a missing file, the directory itself, and a path below something that
    // does not exist. On Linux a directory can be opened for reading and fails at the read, so the
    // second case takes another route than the other two.
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir.File("missing"), "No such file or directory"},
        {dir.File(""), "Is a directory"},
        {dir.File("missing") + "/below", "No such file or directory"},
    };
    for (const auto& c : cases) {
        Result decode = RunTool({"decode", c.path});
        EXPECT_EQ(decode.status, 2) << Describe(decode);
        EXPECT_NE(decode.err.find("k7frame decode: cannot read " + c.path + ": " + c.reason), std::string::npos)
            << Describe(decode);
        // No server is started for port 7000. Status 2 with the file's error, rather than the 1 of
        // a failed connection, shows that the file is read before the tool connects.
        Result send = RunTool({"send", "127.0.0.1", "7000", "--protocol", "1", "--file", c.path});
        EXPECT_EQ(send.status, 2) << Describe(send);
        EXPECT_NE(send.err.find("cannot read " + c.path + ": " + c.reason), std::string::npos) << Describe(send);
    }
}

// --- usage -----------------------------------------------------------------------------------------

TEST(K7FrameUsage, BadArgumentsExitWithTwoAndHelpWithZero) {
    TempDir dir;
    // One byte more than the 8908 that fit in a frame, for the --file case in the list.
    WriteFile(dir.File("big"), std::string(8909, 'b'));
    // Each entry is one command line that must be refused before anything is sent or bound. The
    // numbers sit just outside their ranges or well beyond them: 65536 is the first value that no
    // longer fits a 16-bit protocol, and 70000 is over the largest port, 65535. "1 02" has a lone
    // hex digit and "0g" a character that is no hex digit.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frob"},
        {"send"},
        {"send", "127.0.0.1", "7000", "--text", "x"},                        // no protocol
        {"send", "127.0.0.1", "7000", "--protocol", "1"},                    // nothing to send
        {"send", "127.0.0.1", "70000", "--protocol", "1", "--text", "x"},    // port out of range
        {"send", "127.0.0.1", "7000", "--protocol", "65536", "--text", "x"}, // protocol out of range
        {"send", "127.0.0.1", "7000", "--protocol", "1", "--hex", "0g"},
        {"send", "127.0.0.1", "7000", "--protocol", "1", "--hex", "1 02"},
        {"send", "127.0.0.1", "7000", "--protocol", "1", "--file", dir.File("big")},
        {"send", "127.0.0.1", "7000", "--protocol", "1", "--file", dir.File("missing")},
        {"send", "127.0.0.1", "7000", "--protocol", "1", "--text", "x", "--timeout", "-1"},
        {"send", "127.0.0.1", "7000", "--protocol", "1", "--text", "x", "--scramble"},
        {"listen"},
        {"listen", "7000", "--bind", "localhost"},
        {"decode", dir.File("missing")},
        {"decode", "--bogus"},
    };
    for (const auto& arguments : bad) {
        Result result = RunTool(arguments);
        // Joins the arguments for the failure message, since this list has no case names.
        std::string line;
        for (const std::string& a : arguments)
            line += a + " ";
        EXPECT_EQ(result.status, 2) << line << "\n" << Describe(result);
        // Here it is enough that something is said; the wording of several refusals is checked in
        // EqualsFormAndRefusals.
        EXPECT_NE(result.err, "") << line;
    }
    // Help asked for is a success and goes to standard output, unlike the complaints above. The
    // second text belongs to the list of exit statuses, so each command has to document status 4.
    for (const char* command : {"send", "listen", "decode"}) {
        Result help = RunTool({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(std::string("usage: k7frame ") + command), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("  4  framing:"), std::string::npos) << help.out;
    }
}

// Each command's --help explains every option it reads, with its default where it has one.
TEST(K7FrameUsage, HelpExplainsEveryOption) {
    // The blanks in these texts count. "  HOST " with its leading blanks matches the indented
    // entry in the option list and not the "[HOST]" of the usage line, and the trailing blank
    // after a placeholder such as "BYTES " marks where the name ends. A default changed in the
    // tool has to be changed here too.
    const struct {
        const char* command;
        std::vector<std::string> texts;
    } cases[] = {
        {"send",
         {"usage: k7frame send --protocol N [options] [HOST] [PORT]\n",
          "Connects to HOST:PORT (an IPv4 or IPv6 address, or a host name)", "  HOST ", "  PORT ", "--protocol N ", "(required)",
          "--hex BYTES ", "--text TEXT ", "--file PATH ", "--scramble KEY ", "--no-dump ", "--expect N ",
          "(default as many as were sent)", "--timeout S ", "(default 5)", "--chunk N ", "--gap S ", "(default 0.02)"}},
        {"listen",
         {"usage: k7frame listen [options] PORT\n", "  PORT ", "--bind ADDRESS ", "(default 127.0.0.1)", "--echo ",
          "--scramble KEY ", "--no-dump ", "--count N ", "--timeout S ", "--sessions N ", "(default 64)",
          "--tls-cert FILE ", "(default none: plain TCP)", "--tls-key FILE "}},
        {"decode", {"usage: k7frame decode [options] [FILE]\n", "  FILE ", "(default -)", "--hex ", "--scramble KEY ",
                    "--no-dump "}},
    };
    for (const auto& c : cases) {
        Result help = RunTool({c.command, "--help"});
        EXPECT_EQ(help.status, 0) << c.command;
        for (const std::string& text : c.texts)
            EXPECT_NE(help.out.find(text), std::string::npos) << c.command << ": " << text << " missing from\n"
                                                              << help.out;
        // Checked apart from the table because the three commands share it.
        EXPECT_NE(help.out.find("  -h, --help "), std::string::npos) << help.out;
    }
}

// "--name=value" reads as "--name value"; a flag given a value and an unknown option are refused.
TEST(K7FrameUsage, EqualsFormAndRefusals) {
    TempDir dir;
    // One scrambled frame: if the value after "=" were lost or misread, the output could not show
    // protocol 513.
    WriteFile(dir.File("frames"), ScrambledFrame(513, "secret", 0x1234));
    // The option stands before the file name here, while the earlier test has it after, so both
    // orders are covered.
    Result keyed = RunTool({"decode", "--scramble=0x1234", dir.File("frames")});
    EXPECT_EQ(keyed.status, 0) << Describe(keyed);
    EXPECT_NE(keyed.out.find("protocol 513 (descrambled with key 0x00001234)"), std::string::npos) << keyed.out;
    // The messages are compared as parts, some with the command's prefix and some without.
    // 0x100000000 is 4294967296, one more than a 32-bit key can hold. Port 0 is the lower end of
    // the range whose upper end is tried with 70000 in the test above.
    const struct {
        std::vector<std::string> arguments;
        const char* err;
    } bad[] = {
        {{"decode", "--no-dump=1"}, "k7frame decode: --no-dump takes no value (see k7frame decode --help)"},
        {{"decode", "--scramble=0x100000000"}, "--scramble takes a number from 0 to 4294967295"},
        {{"decode", "--bogus"}, "k7frame decode: unknown option --bogus"},
        {{"decode", "a", "b"}, "unexpected argument \"b\""},
        {{"send", "127.0.0.1", "7000", "--text", "x"}, "--protocol is required"},
        {{"send", "127.0.0.1", "0", "--protocol=1", "--text=x"}, "PORT must be 1-65535"},
        {{"listen", "7000", "--timeout=-1"}, "--timeout takes seconds"},
    };
    for (const auto& c : bad) {
        Result result = RunTool(c.arguments);
        EXPECT_EQ(result.status, 2) << c.err << "\n" << Describe(result);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << Describe(result);
    }
}

// --- send against the demo echo server ---------------------------------------------------------

// The demo echo server; where the examples are not built (sanitizer builds), k7frame's own
// listener echoes instead, on the same library server.
class K7FrameEchoServer : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so each one gets its own server on its own
    // port. A fatal failure in here keeps the test body from running.
    void SetUp() override {
        m_nPort = k7test::FreeLoopbackPort();
        // The command line for the echo server. K7_ECHO_SERVER is a string fixed when the tests
        // are built, so it is wrapped in std::string below to ask whether it is empty.
        std::vector<std::string> server{K7_ECHO_SERVER, "--port", std::to_string(m_nPort), "--workers", "2",
                                        "--sessions", "16"};
        // Replaces the whole command line, since the two programs take different options. --echo
        // makes the listener answer, and --no-dump keeps its output short.
        if (std::string(K7_ECHO_SERVER).empty())
            server = {K7FRAME, "listen", std::to_string(m_nPort), "--echo", "--no-dump", "--sessions", "16"};
        ASSERT_TRUE(m_Server.Start(server));
        // A started process does not listen yet. Without this wait the first send could be refused
        // and fail for a reason that has nothing to do with the test.
        ASSERT_TRUE(WaitUntil([&] { return k7test::PortAccepts(m_nPort); })) << server[0] << " did not listen";
    }
    std::string Port() const { return std::to_string(m_nPort); }

    k7test::ChildProcess m_Server;
    int m_nPort = 0;
};

// Whole frames, a drip of single bytes, all frames in one write: the echoes are the same.
TEST_F(K7FrameEchoServer, FramesComeBackDecodedWhateverTheWrites) {
    // The three frames take 9 + 7 + 4 = 20 bytes, so --chunk 100000 holds them all in one write,
    // while --chunk 1 needs twenty. The empty entry runs with the tool's defaults.
    const std::vector<std::vector<std::string>> writes = {{}, {"--chunk", "1", "--gap", "0"}, {"--chunk", "100000"}};
    for (const auto& write : writes) {
        // A --protocol applies to the data options after it until the next one: "hello" goes out
        // under 7, and both the hex bytes and the empty text go out under 8.
        std::vector<std::string> arguments{"send", "127.0.0.1", Port(), "--protocol", "7", "--text", "hello",
                                           "--protocol", "8", "--hex", "00 01 ff", "--text", ""};
        arguments.insert(arguments.end(), write.begin(), write.end());
        Result result = RunTool(arguments);
        // write[1] is the chunk size, so a failure is labelled "1" or "100000".
        SCOPED_TRACE(write.empty() ? "frame by frame" : write[1]);
        EXPECT_EQ(result.status, 0) << Describe(result);
        // One contiguous text, so no other line may come between these. The positions restart at 0
        // for the received stream and add up frame lengths: 9 after the first frame, 9 + 7 = 16
        // after the second.
        const char* expected =
            "received frame 1 at byte 0: size word 0x0005 (data length 5, frame length 9, plain), protocol 7\n"
            "    0000  68 65 6c 6c 6f                                   hello\n"
            "received frame 2 at byte 9: size word 0x0003 (data length 3, frame length 7, plain), protocol 8\n"
            "    0000  00 01 ff                                         ...\n"
            "received frame 3 at byte 16: size word 0x0000 (data length 0, frame length 4, plain), protocol 8\n";
        EXPECT_NE(result.out.find(expected), std::string::npos) << Describe(result);
        // Each frame is shown once all its bytes are written, before any answer is read.
        const char* sent =
            "sent frame 1 at byte 0: size word 0x0005 (data length 5, frame length 9, plain), protocol 7\n"
            "    0000  68 65 6c 6c 6f                                   hello\n"
            "sent frame 2 at byte 9: size word 0x0003 (data length 3, frame length 7, plain), protocol 8\n"
            "    0000  00 01 ff                                         ...\n"
            "sent frame 3 at byte 16: size word 0x0000 (data length 0, frame length 4, plain), protocol 8\n"
            "received frame 1 ";
        EXPECT_NE(result.out.find(sent), std::string::npos) << Describe(result);
    }
}

TEST_F(K7FrameEchoServer, ScrambledAndLargestFramesComeBack) {
    TempDir dir;
    // As many bytes as one frame can carry, so the scrambled round trip is tried at the upper
    // limit too.
    std::string largest = k7test::Pattern(8908, 3);
    WriteFile(dir.File("largest"), largest);
    // 4660 is 0x1234, so the key is given in decimal and shown in hexadecimal. The two frames take
    // 10 + 8912 = 8922 bytes, which makes nine writes of up to 1000 bytes that pay no regard to
    // frame borders. "localhost" sends the tool through name resolution.
    Result result = RunTool({"send", "localhost", Port(), "--protocol", "513", "--text", "secret", "--protocol", "9",
                         "--file", dir.File("largest"), "--scramble", "4660", "--chunk", "1000", "--gap", "0.002"});
    EXPECT_EQ(result.status, 0) << Describe(result);
    EXPECT_NE(result.out.find("received frame 1 at byte 0: size word 0x8006 (data length 6, frame length 10, "
                              "scrambled), protocol 513 (descrambled with key 0x00001234)\n"
                              "    0000  73 65 63 72 65 74                                secret\n"),
              std::string::npos)
        << Describe(result);
    // 0xa2cc is the scramble flag 0x8000 plus the length 0x22cc (8908). The frame starts at byte
    // 10, after the 4 + 6 bytes of the first.
    EXPECT_NE(result.out.find("received frame 2 at byte 10: size word 0xa2cc (data length 8908, frame length 8912, "
                              "scrambled), protocol 9 (descrambled with key 0x00001234)"),
              std::string::npos);
}

TEST_F(K7FrameEchoServer, FewerFramesThanExpectedIsATimeout) {
    // One frame is sent and two are expected, so the server answers in full and the tool still has
    // to wait until 0.5 s are over. Status 3 stands for that timeout, apart from 1 for the
    // connection and 4 for framing.
    Result result = RunTool({"send", "127.0.0.1", Port(), "--protocol", "1", "--text", "x", "--expect", "2", "--timeout",
                         "0.5", "--no-dump"});
    EXPECT_EQ(result.status, 3) << Describe(result);
    // The frame that did arrive has to be printed even though the run fails.
    EXPECT_NE(result.out.find("received frame 1 "), std::string::npos);
    EXPECT_NE(result.err.find("timeout: 1 of 2 frames came back within 0.5 s"), std::string::npos) << result.err;
}

// --- send against peers that misbehave ---------------------------------------------------------

TEST(K7FrameSendPeer, RefusedConnectionExitsWithOne) {
    k7test::RefusingPort refusing;
    Result result = RunTool({"send", "127.0.0.1", std::to_string(refusing.Port()), "--protocol", "1", "--text", "x"});
    EXPECT_EQ(result.status, 1) << Describe(result);
    // The text ends at the colon because the port differs from run to run.
    EXPECT_NE(result.err.find("cannot connect to 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(result.out.find("sent frame"), std::string::npos) << "nothing was sent:\n" << result.out;
}

// One scripted peer. It reads the client's frame, writes reply, ends the connection in one of two
// ways, and the tool has to come out with status and err.
struct PeerCase {
    const char* name;
    std::string reply;  // written after the client's frame was read
    bool reset;         // then a reset instead of an orderly close
    // 4 when the bytes received break the framing, 1 when the connection ends with no partial
    // frame pending.
    int status;
    // A part of the expected standard error. An empty text is found in any output, so such a case
    // checks the status alone.
    std::string err;
};

TEST(K7FrameSendPeer, PeerThatAnswersBadlyOrClosesEarly) {
    // Positions count from the start of the reply: Frame(3, "pong") is 8 bytes long, so the bad
    // size word after it is at byte 8. Its bytes FF 7F read little-endian as 0x7fff, without the
    // scramble flag. In the second case 6 of the 9 bytes of "hello" arrive before the close.
    const PeerCase cases[] = {
        {"over-long size word after a good frame", Frame(3, "pong") + "\xff\x7f\x00\x00", false, 4,
         "over-long frame at byte 8: size word 0x7fff announces 32767 data bytes, at most 8908 fit a frame"},
        {"half a frame, then close", Frame(3, "hello").substr(0, 6), false, 4,
         "cut frame at byte 0: size word 0x0005 announces a 9-byte frame, only 6 bytes follow"},
        {"close without an answer", "", false, 1, "closed the connection after 0 of 2 frames"},
        {"reset without an answer", "", true, 1, ""},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        k7test::PeerListener listener;
        Tool tool;
        // --expect 2 keeps the tool reading after a first good frame; with the default of one
        // answer for one frame sent it could finish before it reached the faulty bytes. Its
        // timeout of 30 s is shorter than the 60 s of Wait(), so a tool that hangs on reading
        // shows as status 3 and not as -1.
        tool.Start({"send", "127.0.0.1", std::to_string(listener.Port()), "--protocol", "3", "--text", "ping",
                    "--expect", "2", "--timeout", "30", "--no-dump"});
        k7test::PeerConnection peer = listener.Accept();
        // 4 header bytes plus "ping". The frame has to be read before the close for another reason
        // too: on Linux, closing a socket with unread data sends a reset, which would turn the
        // orderly cases into the reset case.
        EXPECT_EQ(peer.ReadExactly(8), Frame(3, "ping"));
        if (!c.reply.empty())
            peer.Send(c.reply);
        // A reset makes the tool's read fail, an orderly close gives it an end of stream. The two
        // are separate paths in a client and both have to end with a defined status.
        if (c.reset)
            peer.Reset();
        else
            peer.Close();
        EXPECT_EQ(tool.Wait(), c.status) << tool.Out() << tool.Err();
        EXPECT_NE(tool.Err().find(c.err), std::string::npos) << tool.Err();
    }
}

// --- listen ------------------------------------------------------------------------------------

// Starts `k7frame listen` on a free loopback port and waits until it listens; returns the port.
int StartListener(Tool& listener, const std::vector<std::string>& extra) {
    // Expects no --bind in extra, because the line waited for below names 127.0.0.1.
    int port = k7test::FreeLoopbackPort();
    std::vector<std::string> arguments{"listen", std::to_string(port), "--timeout", "60"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    listener.Start(arguments);
    // Waits for the printed line instead of trying the port. A trial connection would be counted
    // by the listener, and the tests expect their own client to be connection 1. EXPECT is used
    // because the function returns a value, so after a failure the caller still gets the port.
    EXPECT_TRUE(WaitUntil([&] { return listener.OutContains("listening on 127.0.0.1:"); }))
        << listener.Out() << listener.Err();
    return port;
}

TEST(K7FrameListen, PrintsAndEchoesWhatAClientSends) {
    Tool listener;
    // --count 2 lets the listener end by itself after the client's two frames, so this test needs
    // no signal and can require exit status 0.
    int port = StartListener(listener, {"--echo", "--count", "2", "--scramble", "7"});
    // Both frames go out under protocol 5: one from text, one from hex. The client uses the same
    // key as the listener, so its own success shows that the echoes came back readable.
    Result client = RunTool({"send", "127.0.0.1", std::to_string(port), "--protocol", "5", "--text", "a", "--hex", "ff",
                         "--scramble", "7"});
    EXPECT_EQ(client.status, 0) << Describe(client);
    // The listener's output is read after it has ended, so the checks below need no polling.
    EXPECT_EQ(listener.Wait(), 0) << listener.Out() << listener.Err();
    std::string out = listener.Out();
    EXPECT_NE(out.find("connection 1 from 127.0.0.1:"), std::string::npos) << out;
    // 0x8001 is the scramble flag plus a length of 1, and 61 is the letter a after descrambling.
    EXPECT_NE(out.find("connection 1 frame 1 at byte 0: size word 0x8001 (data length 1, frame length 5, scrambled), "
                       "protocol 5 (descrambled with key 0x00000007)\n"
                       "    0000  61 "),
              std::string::npos)
        << out;
    // The second frame follows the 4 + 1 = 5 bytes of the first.
    EXPECT_NE(out.find("connection 1 frame 2 at byte 5: size word 0x8001"), std::string::npos) << out;
}

// One client that breaks the framing, and the line the listener must print about it.
struct BadClient {
    const char* name;
    // Starts with a good frame, so the fault is found at a position other than 0.
    std::string bytes;
    // Looked for on the listener's standard output, not on standard error as with decode: a fault
    // in one connection is part of what a listener reports.
    std::string report;
};

TEST(K7FrameListen, ReportsOverLongAndCutFrames) {
    // Frame(1, "ok") takes 6 bytes, hence the fault at byte 6 in both cases. The length 4 given to
    // std::string keeps the two zero bytes of the header, which a plain literal would lose.
    const BadClient clients[] = {
        {"over-long size word", Frame(1, "ok") + std::string("\xff\xff\x00\x00", 4),
         "connection 1: over-long frame at byte 6: size word 0xffff announces 32767 data bytes"},
        {"cut frame at the close", Frame(1, "ok") + Frame(7, "hello").substr(0, 6),
         "connection 1: cut frame at byte 6: size word 0x0005 announces a 9-byte frame, only 6 bytes follow"},
    };
    for (const BadClient& c : clients) {
        SCOPED_TRACE(c.name);
        Tool listener;
        int fd = ConnectLoopback(StartListener(listener, {"--no-dump"}));
        // MSG_NOSIGNAL turns a connection closed by the listener into a failed send; without it
        // SIGPIPE could end the whole test program. The shutdown that follows ends just the
        // sending direction, which is how the listener learns that the cut frame will not be
        // completed.
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);
        // The report has to be seen before SIGTERM is sent, or the listener might be stopped
        // before it had read the bytes.
        EXPECT_TRUE(WaitUntil([&] { return listener.OutContains(c.report); })) << listener.Out();
        EXPECT_TRUE(listener.OutContains("connection 1 frame 1 at byte 0: size word 0x0002")) << listener.Out();
        listener.Signal(SIGTERM);
        // The listener ends in good order on SIGTERM, yet with status 4, because a connection had
        // a framing fault. Listeners without one are expected to return 0.
        EXPECT_EQ(listener.Wait(), 4) << listener.Out() << listener.Err();
        ::close(fd);
    }
}

// --- send over TLS -------------------------------------------------------------------------------

// A TLS echo server with a certificate for localhost and 127.0.0.1 from a CA made for the test.
struct TlsEchoServer {
    // The order of these members is the order of construction and matters: pki works in dir,
    // issued comes from pki, and peer needs the paths in issued. Destruction runs the other way
    // round, so the peer goes first and the directory last.
    TempDir dir;
    k7test::TestPki pki{dir.Path()};
    k7test::TestPki::Issued issued = pki.Issue("server", {"localhost"}, {"127.0.0.1"});
    k7test::TlsEchoPeer peer{issued.cert, issued.key, k7test::TlsEchoPeer::Behaviour::Echo};
    std::string Port() const { return std::to_string(peer.Port()); }
};

// send --tls verifies the server against --ca under --server-name (HOST when not given) and gets
// its frames back; a certificate for another name ends it with the reason, nothing sent.
TEST(K7FrameSendTls, FramesComeBackOnlyFromAVerifiedServer) {
    // One server for the three cases, so what it received adds up and is checked once after the
    // loop.
    TlsEchoServer server;
    // In the second case no name is given, so the certificate is checked against HOST, the address
    // 127.0.0.1. In the third the CA is trusted and the name alone is wrong.
    const struct {
        const char* name;
        std::vector<std::string> naming;
        int status;
        const char* err;
    } cases[] = {
        {"host name", {"--server-name", "localhost"}, 0, ""},
        {"the address given as HOST", {}, 0, ""},
        {"another name", {"--server-name", "other.example"}, 1,
         "TLS handshake with other.example failed: certificate verification failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"send", "127.0.0.1", server.Port(), "--tls", "--ca", server.pki.CaFile(),
                                           "--protocol", "7", "--text", "hello"};
        arguments.insert(arguments.end(), c.naming.begin(), c.naming.end());
        Result result = RunTool(arguments);
        EXPECT_EQ(result.status, c.status) << Describe(result);
        // Kept as a bool because the refused case must show the opposite: no echo, as well as the
        // error.
        const bool echoed = result.out.find("received frame 1 at byte 0: size word 0x0005 (data length 5, frame "
                                            "length 9, plain), protocol 7") != std::string::npos;
        EXPECT_EQ(echoed, c.status == 0) << Describe(result);
        // Tests the first character, so an empty err means that standard error must be empty.
        if (*c.err)
            EXPECT_NE(result.err.find(c.err), std::string::npos) << Describe(result);
        else
            EXPECT_EQ(result.err, "") << Describe(result);
    }
    // Two copies from the two verified runs and nothing from the third. This proves on the
    // server's side that the tool sends no frame before the certificate has been accepted.
    EXPECT_EQ(server.peer.Received(), Frame(7, "hello") + Frame(7, "hello"));
}

TEST(K7FrameSendTls, TlsOptionsAreExplainedAndNeedTls) {
    Result help = RunTool({"send", "--help"});
    for (const char* text : {"--tls ", "--ca FILE ", "(default the system's CA store)", "--server-name NAME ",
                             "(default HOST)"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " missing from\n" << help.out;
    // Each option is tried alone without --tls, so either one has to trigger the shared message.
    // Status 2 means that the command line was refused before any connection was tried.
    for (const char* option : {"--ca", "--server-name"}) {
        Result result = RunTool({"send", "127.0.0.1", "7000", "--protocol", "1", "--text", "x", option, "x"});
        EXPECT_EQ(result.status, 2) << Describe(result);
        EXPECT_NE(result.err.find("--ca and --server-name go with --tls"), std::string::npos) << Describe(result);
    }
}

// --- send --ws against the echo server's WebSocket listener ------------------------------------

// echo_server with --websocket /play for pages of http://localhost:8080, plain (ws://) or over
// TLS with a certificate for localhost and 127.0.0.1 (wss://).
struct WebSocketEchoServer {
    // The member initialisers below have run before this body, so port and issued are ready for
    // the command line. gtest's ASSERT macros cannot be used in a constructor, so the outcome is
    // kept in started, which each test asserts before it uses the server.
    explicit WebSocketEchoServer(bool tls) : tls(tls) {
        std::vector<std::string> argv{K7_ECHO_SERVER, "--port", std::to_string(port), "--sessions", "8",
                                      "--websocket", "/play", "--ws-origin", "http://localhost:8080"};
        if (tls)
            argv.insert(argv.end(), {"--tls-cert", issued.cert, "--tls-key", issued.key});
        // The port is polled just when the process could be started. The server's output goes to
        // server.log, which the tests print when started is false.
        started = server.Start(argv, {}, dir.File("server.log")) && WaitUntil([&] { return k7test::PortAccepts(port); });
    }
    // The URL of path on this server; with TLS, the options that trust the test CA follow it.
    std::vector<std::string> Ws(const char* path = "/play") const {
        std::vector<std::string> arguments{"--ws", std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
                                                       std::to_string(port) + path};
        if (tls)
            arguments.insert(arguments.end(), {"--ca", pki.CaFile()});
        return arguments;
    }
    // From here on the order of the members matters as well: dir before pki, pki before issued.
    // The certificate is made for plain servers too, where it goes unused.
    bool tls;
    TempDir dir;
    k7test::TestPki pki{dir.Path()};
    k7test::TestPki::Issued issued = pki.Issue("server", {"localhost"}, {"127.0.0.1"});
    int port = k7test::FreeLoopbackPort();
    k7test::ChildProcess server;
    // False until the process runs and its port accepts connections.
    bool started = false;
};

// The frames come back with the lines of a plain send, whatever the messages carry: one frame
// each, frames cut across one-byte messages, or all frames in one message; over ws:// and wss://
// (verified against the test CA under the address or under a name), with and without an Origin
// the listener accepts, plain and scrambled.
TEST(K7FrameSendWebSocket, FramesComeBackOverWsAndWss) {
    if (std::string(K7_ECHO_SERVER).empty())
        GTEST_SKIP() << "the examples are not built here";
    // Covers sent and received lines in one contiguous text, so it also checks that both frames
    // are reported as sent before the first answer appears.
    const std::string plain =
        "sent frame 1 at byte 0: size word 0x0005 (data length 5, frame length 9, plain), protocol 7\n"
        "    0000  68 65 6c 6c 6f                                   hello\n"
        "sent frame 2 at byte 9: size word 0x0003 (data length 3, frame length 7, plain), protocol 8\n"
        "    0000  00 01 ff                                         ...\n"
        "received frame 1 at byte 0: size word 0x0005 (data length 5, frame length 9, plain), protocol 7\n"
        "    0000  68 65 6c 6c 6f                                   hello\n"
        "received frame 2 at byte 9: size word 0x0003 (data length 3, frame length 7, plain), protocol 8\n"
        "    0000  00 01 ff                                         ...\n";
    // Just the last received frame is compared here. The flag turns its size word from 0x0003 into
    // 0x8003, and the position 9 and the data have to be the same as without scrambling.
    const std::string scrambled =
        "received frame 2 at byte 9: size word 0x8003 (data length 3, frame length 7, scrambled), protocol 8 "
        "(descrambled with key 0x00001234)\n"
        "    0000  00 01 ff                                         ...\n";
    const struct {
        const char* name;
        std::vector<std::string> extra;
        // A reference to one of the two strings above, which outlive this table.
        const std::string& out;
    } cases[] = {
        {"a message a frame", {}, plain},
        {"one-byte messages", {"--chunk", "1", "--gap", "0"}, plain},
        {"both frames in one message, with an accepted Origin",
         {"--chunk", "100000", "--ws-origin", "http://localhost:8080"}, plain},
        {"scrambled", {"--scramble", "4660"}, scrambled},
    };
    // One server for each transport, used by all the cases one after another.
    for (bool tls : {false, true}) {
        WebSocketEchoServer echo(tls);
        ASSERT_TRUE(echo.started) << ReadFile(echo.dir.File("server.log"));
        // Holds one empty entry, not none: the inner braces are a list without options, so the
        // loop below runs once with the name taken from the URL. Over TLS a second entry repeats
        // the cases under the name localhost.
        std::vector<std::vector<std::string>> namings{{}};
        if (tls)
            namings.push_back({"--server-name", "localhost"});
        for (const auto& naming : namings)
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + c.name + (naming.empty() ? "" : " by name"));
                std::vector<std::string> arguments{"send", "--protocol", "7", "--text", "hello", "--protocol", "8",
                                                   "--hex", "00 01 ff"};
                // Goes through pointers to the two lists, which spares copying them. The order of
                // the options on the command line makes no difference to these cases.
                for (const auto* part : {&naming, &c.extra})
                    arguments.insert(arguments.end(), part->begin(), part->end());
                const std::vector<std::string> ws = echo.Ws();
                arguments.insert(arguments.end(), ws.begin(), ws.end());
                Result result = RunTool(arguments);
                EXPECT_EQ(result.status, 0) << Describe(result);
                EXPECT_EQ(result.err, "") << Describe(result);
                EXPECT_NE(result.out.find(c.out), std::string::npos) << Describe(result);
            }
    }
}

// An upgrade the listener refuses ends the run with its status line and exit status 1, nothing
// sent: another path (404), a page of another site (403); so does a wss:// server whose
// certificate is not for the name asked, and a plain frame port that takes the request for
// frames.
TEST(K7FrameSendWebSocket, RefusedUpgradeIsReportedAndNothingSent) {
    if (std::string(K7_ECHO_SERVER).empty())
        GTEST_SKIP() << "the examples are not built here";
    const struct {
        const char* name;
        bool tls;
        const char* path;
        std::vector<std::string> extra;
        const char* err;
    } cases[] = {
        {"another path", false, "/other", {}, "the server refused the WebSocket upgrade: HTTP/1.1 404 Not Found"},
        {"another path over TLS", true, "/other", {}, "the server refused the WebSocket upgrade: HTTP/1.1 404 Not Found"},
        {"another site's page", false, "/play", {"--ws-origin", "https://evil.example"},
         "the server refused the WebSocket upgrade: HTTP/1.1 403 Forbidden"},
        {"certificate for another name", true, "/play", {"--server-name", "other.example"},
         "TLS handshake with other.example failed: certificate verification failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketEchoServer echo(c.tls);
        ASSERT_TRUE(echo.started) << ReadFile(echo.dir.File("server.log"));
        std::vector<std::string> arguments{"send", "--protocol", "1", "--text", "x"};
        const std::vector<std::string> ws = echo.Ws(c.path);
        arguments.insert(arguments.end(), ws.begin(), ws.end());
        // Added after the options from Ws(), which already hold --ca for the TLS cases. The
        // certificate case thus fails on the name and not on an unknown CA.
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        Result result = RunTool(arguments);
        EXPECT_EQ(result.status, 1) << Describe(result);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << Describe(result);
        // No "sent frame" line may appear: the frames have to wait until the upgrade is accepted.
        EXPECT_EQ(result.out, "") << Describe(result);
    }

    // The first two bytes of "GET", 47 45, read little-endian as 0x4547. That announces 17735 data
    // bytes, well over 8908, so the server closes the connection without an HTTP answer.
    k7test::ChildProcess plain;  // a frame port: "GE" is read as an over-long size word
    const int port = k7test::FreeLoopbackPort();
    // Started without --websocket, which makes this a port for plain frames.
    ASSERT_TRUE(plain.Start({K7_ECHO_SERVER, "--port", std::to_string(port), "--sessions", "4"}));
    ASSERT_TRUE(WaitUntil([&] { return k7test::PortAccepts(port); }));
    Result result = RunTool({"send", "--ws", "ws://127.0.0.1:" + std::to_string(port) + "/play", "--protocol", "1",
                             "--text", "x"});
    EXPECT_EQ(result.status, 1) << Describe(result);
    EXPECT_NE(result.err.find("the server closed the connection during the WebSocket upgrade"), std::string::npos)
        << Describe(result);
}

// A peer that answers 101 wrongly is not taken for a WebSocket server.
TEST(K7FrameSendWebSocket, WrongUpgradeAnswersAreRefused) {
    // Each answer has status 101 and fails at a later check. In the first the accept value is
    // fixed, so it cannot follow from the key in the tool's request. The third has no blank line
    // to end its headers and, with more than 9000 bytes, passes the limit of 8192, so the tool has
    // to give up instead of reading on.
    const struct {
        const char* name;
        std::string answer;
        const char* err;
    } cases[] = {
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "the server's Sec-WebSocket-Accept does not match the key"},
        {"no upgrade header", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
         "the server's 101 answer does not name the websocket upgrade"},
        {"an answer without end", "HTTP/1.1 101 Switching Protocols\r\n" + std::string(9000, 'x'),
         "the answer to the WebSocket upgrade is over 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        k7test::PeerListener listener;
        Tool tool;
        tool.Start({"send", "--ws", "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/play", "--protocol", "1",
                    "--text", "x", "--timeout", "30"});
        k7test::PeerConnection peer = listener.Accept();
        std::string request;
        // A request can arrive in several pieces, so each poll appends what is there until the
        // blank line that ends the headers has come.
        EXPECT_TRUE(WaitUntil([&] {
            request += peer.ReadAvailable();
            return request.find("\r\n\r\n") != std::string::npos;
        }));
        // The leading \r\n in the last two texts ties them to the start of a header line. The
        // request line has nothing before it and is matched as it is.
        for (const char* line : {"GET /play HTTP/1.1\r\n", "\r\nUpgrade: websocket\r\n", "\r\nSec-WebSocket-Version: 13\r\n"})
            EXPECT_NE(request.find(line), std::string::npos) << line << " missing from\n" << request;
        // Without --ws-origin the tool must not make up an origin; a server that checks origins
        // would judge the request by it.
        EXPECT_EQ(request.find("Origin:"), std::string::npos) << request;
        peer.Send(c.answer);
        // Status 1, not 4: the upgrade failed before any frame was read, so this is no framing
        // fault.
        EXPECT_EQ(tool.Wait(), 1) << tool.Out() << tool.Err();
        EXPECT_NE(tool.Err().find(c.err), std::string::npos) << tool.Err();
        EXPECT_EQ(tool.Out(), "");
    }
}

// The answer a WebSocket server gives to request: 101 with the Sec-WebSocket-Accept of its key.
std::string SwitchingProtocols(const std::string& request) {
    // The request must be complete up to its blank line, and the header name is matched in exactly
    // this spelling.
    const std::string name = "Sec-WebSocket-Key: ";
    size_t at = request.find(name);
    EXPECT_NE(at, std::string::npos) << request;
    // The key is 24 characters long, the base64 form of 16 bytes. The text appended to it is the
    // constant the WebSocket protocol fixes for this computation; a changed character would make
    // each client refuse the answer.
    const std::string keyed = request.substr(at + name.size(), 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    // A SHA-1 digest has 20 bytes, which become 28 base64 characters; the 29th byte is for the
    // terminating zero that EVP_EncodeBlock writes.
    unsigned char accept[29] = {};
    EVP_EncodeBlock(accept, digest, sizeof(digest));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
}

// A server's (unmasked) WebSocket frame: FIN set, opcode, a payload under 126 bytes.
std::string ServerMessage(int opcode, const std::string& payload) {
    // The second byte holds the length in its low 7 bits, where 126 and 127 announce a longer
    // length field, and the mask in its top bit, which is clear here. "hi" with opcode 1 becomes
    // 81 02 68 69.
    return std::string{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())} + payload;
}

// What comes back in the server's messages is read as one frame stream: a frame cut across two
// messages is whole, an over-long size word or a frame cut by the close is a framing fault
// (exit 4, with its byte position), a text message ends the run (exit 1).
TEST(K7FrameSendWebSocket, EchoesAreReadAsOneStreamAcrossMessages) {
    // Frame(3, "ping") is 8 bytes long. It is both what the tool is expected to send and what the
    // scripted server builds its answers from.
    const std::string echo = Frame(3, "ping");
    // Opcode 2 is a binary message, 1 a text message and 8 a close, whose payload 03 E8 is the
    // status 1000 for a normal end. The first case cuts after 3 bytes, in the middle of the
    // header, and sends a second whole frame because the tool expects two. In the third, 5 bytes
    // are the header and one data byte of the 8 that the size word 0x0004 announces.
    const struct {
        const char* name;
        std::string messages;
        int status;
        const char* err;
    } cases[] = {
        {"a frame cut across two messages", ServerMessage(2, echo.substr(0, 3)) + ServerMessage(2, echo.substr(3)) +
                                                ServerMessage(2, echo),
         0, ""},
        {"over-long size word after a good frame", ServerMessage(2, echo) + ServerMessage(2, "\xff\x7f\x00\x00"), 4,
         "over-long frame at byte 8: size word 0x7fff announces 32767 data bytes, at most 8908 fit a frame"},
        {"half a frame, then the close", ServerMessage(2, echo.substr(0, 5)) + ServerMessage(8, "\x03\xe8"), 4,
         "cut frame at byte 0: size word 0x0004 announces a 8-byte frame, only 5 bytes follow"},
        {"a text message", ServerMessage(1, "hi"), 1, "the server sent a text message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        k7test::PeerListener listener;
        Tool tool;
        // --expect 2 keeps the tool reading past the first good frame, so it reaches the fault
        // that follows in the second case.
        tool.Start({"send", "--ws", "ws://127.0.0.1:" + std::to_string(listener.Port()) + "/play", "--protocol", "3",
                    "--text", "ping", "--expect", "2", "--timeout", "30", "--no-dump"});
        k7test::PeerConnection peer = listener.Accept();
        std::string request;
        // ASSERT rather than EXPECT: without a complete request there is no key to compute an
        // answer from.
        ASSERT_TRUE(WaitUntil([&] {
            request += peer.ReadAvailable();
            return request.find("\r\n\r\n") != std::string::npos;
        }));
        peer.Send(SwitchingProtocols(request));
        // 2 header bytes, 4 mask bytes and the 8 bytes of the frame, 14 in all. By default the
        // tool puts each frame in a message of its own.
        const std::string message = peer.ReadExactly(6 + echo.size());  // header, mask, masked frame
        // Stops the case on a short read, because the lines below index into the message.
        ASSERT_EQ(message.size(), 6 + echo.size());
        // 0x82 is the FIN bit 0x80 with opcode 2.
        EXPECT_EQ(static_cast<uint8_t>(message[0]), 0x82) << "one binary message, FIN set";
        // 0x80 is the mask bit, which a client has to set; with the length 8 the byte is 0x88.
        EXPECT_EQ(static_cast<uint8_t>(message[1]), 0x80 | echo.size()) << "masked";
        std::string unmasked;
        // The mask is bytes 2 to 5 and repeats every four bytes; applying the same XOR again
        // restores the data.
        for (size_t i = 0; i < echo.size(); ++i)
            unmasked += static_cast<char>(message[6 + i] ^ message[2 + i % 4]);
        EXPECT_EQ(unmasked, echo);
        peer.Send(c.messages);
        // The tool has to end on the messages alone. The peer closes the connection after this
        // wait, so the close cannot be what ended the run.
        EXPECT_EQ(tool.Wait(), c.status) << tool.Out() << tool.Err();
        if (*c.err)
            EXPECT_NE(tool.Err().find(c.err), std::string::npos) << tool.Err();
        else
            EXPECT_EQ(tool.Err(), "");
        peer.Close();
    }
}

TEST(K7FrameSendWebSocket, UrlAndOptionsAreChecked) {
    // In order: a scheme that is not WebSocket, port 0, an IPv6 address without its closing
    // bracket and an empty host. After these come combinations of options that exclude or need
    // each other, and last a command line with no destination at all.
    const struct {
        std::vector<std::string> arguments;
        const char* err;
    } bad[] = {
        {{"--ws", "http://127.0.0.1/play"}, "--ws takes ws://HOST[:PORT][/PATH] or wss://..., not \"http://127.0.0.1/play\""},
        {{"--ws", "ws://127.0.0.1:0/"}, "--ws takes ws://"},
        {{"--ws", "ws://[::1/"}, "--ws takes ws://"},
        {{"--ws", "ws:///play"}, "--ws takes ws://"},
        {{"127.0.0.1", "7000", "--ws", "ws://127.0.0.1/"}, "give --ws URL or HOST PORT, not both"},
        {{"--tls", "--ws", "ws://127.0.0.1/"}, "--tls goes with HOST PORT; a wss:// URL runs over TLS"},
        {{"127.0.0.1", "7000", "--ws-origin", "http://a"}, "--ws-origin goes with --ws"},
        {{"--ws", "ws://127.0.0.1/", "--ca", "x"}, "--ca and --server-name go with --tls (or a wss:// URL)"},
        {{}, "HOST and PORT are required (or --ws URL)"},
    };
    for (const auto& c : bad) {
        // These arguments are valid on their own apart from the missing destination, so the error
        // comes from what the case adds.
        std::vector<std::string> arguments{"send", "--protocol", "1", "--text", "x"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Result result = RunTool(arguments);
        EXPECT_EQ(result.status, 2) << c.err << "\n" << Describe(result);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << Describe(result);
    }
    Result help = RunTool({"send", "--help"});
    for (const char* text : {"--ws URL ", "--ws-origin ORIGIN "})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " missing from\n" << help.out;
}

// --- IPv6 and host names ------------------------------------------------------------------------

// `send` to an IPv6 address and to a host name, against the echo server (or k7frame's own echoing
// listener where the examples are not built) and `listen` bound to ::1 and to ::, each printing
// the peer's address as the sessions see it.
TEST(K7FrameIPv6, SendAndListenOverIPv6) {
    // Describes one pairing of a bind address with the target given to send.
    struct Case {
        const char* name;
        bool echoServer;     // the demo echo server (else k7frame listen)
        const char* bind;
        const char* target;  // what send is given
        const char* peer;    // what listen prints for the connection; null: not checked
    } cases[] = {
        {"echo server on ::1, send to ::1", true, "::1", "::1", nullptr},
        {"listen on ::1, send to ::1", false, "::1", "::1", "connection 1 from [::1]:"},
        {"listen on ::, send to 127.0.0.1", false, "::", "127.0.0.1", "connection 1 from 127.0.0.1:"},
        {"listen on ::, send to localhost", false, "::", "localhost", "connection 1 from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the echo server is not built, the first case runs with k7frame's listener on the
        // same address, so it is still tested.
        const bool echoServer = c.echoServer && !std::string(K7_ECHO_SERVER).empty();
        const int port = k7test::FreeLoopbackPort();
        TempDir dir;
        k7test::ChildProcess echo;
        // Declared next to echo although just one of the two is started; an unstarted Tool has no
        // child to end.
        Tool listener;
        if (echoServer)
            ASSERT_TRUE(echo.Start({K7_ECHO_SERVER, "--port", std::to_string(port), "--bind", c.bind, "--sessions", "4"},
                                   {}, dir.File("server.log")));
        else
            listener.Start({"listen", std::to_string(port), "--bind", c.bind, "--timeout", "60", "--echo"});
        // The two servers leave their output in different files. From here on the checks go
        // through this lambda and need not know which one runs.
        auto serverOut = [&] { return echoServer ? ReadFile(dir.File("server.log")) : listener.Out(); };
        auto printed = [&](const std::string& text) { return serverOut().find(text) != std::string::npos; };
        // An IPv6 address is shown in brackets, since its own colons would run into the one before
        // the port: "[::1]:7000" for port 7000.
        const std::string shown = std::string("listening on [") + c.bind + "]:" + std::to_string(port);
        ASSERT_TRUE(WaitUntil([&] { return printed(shown); })) << serverOut();
        Result client = RunTool({"send", c.target, std::to_string(port), "--protocol", "4", "--text", "six"});
        EXPECT_EQ(client.status, 0) << Describe(client);
        EXPECT_NE(client.out.find("received frame 1 at byte 0: size word 0x0003 (data length 3, frame length 7, "
                                  "plain), protocol 4\n"),
                  std::string::npos)
            << Describe(client);
        // Polled, because the server and the client are separate processes and the end of one says
        // nothing about how far the other's output has come.
        if (c.peer) {
            EXPECT_TRUE(WaitUntil([&] { return printed(c.peer); })) << serverOut();
        }
        if (echoServer) {
            echo.Stop();
        } else {
            // The listener was started without --count and is stopped by the signal. With no
            // framing fault seen it has to return 0.
            listener.Signal(SIGTERM);
            EXPECT_EQ(listener.Wait(), 0) << listener.Out() << listener.Err();
        }
    }
}

TEST(K7FrameIPv6, BadBindAddressIsRefused) {
    // The letter g is no hex digit, so this is no address. Status 2 means that the tool refuses it
    // before it opens a port.
    Result result = RunTool({"listen", "7000", "--bind", "::g"});
    EXPECT_EQ(result.status, 2) << Describe(result);
    EXPECT_NE(result.err.find("--bind takes an IPv4 or IPv6 address, not \"::g\""), std::string::npos) << result.err;
}

// --- PROXY protocol --------------------------------------------------------------------------------

// A PROXY protocol version 2 header (PROXY command, TCP) for a source and destination of one family.
std::string ProxyV2(const char* source, const char* destination, uint16_t sourcePort, uint16_t destinationPort) {
    // A colon in the source decides the family for both addresses. A destination of the other
    // family makes inet_pton() fail and the test with it.
    const bool six = std::string(source).find(':') != std::string::npos;
    const size_t length = six ? 16 : 4;
    unsigned char from[16], to[16];
    EXPECT_EQ(::inet_pton(six ? AF_INET6 : AF_INET, source, from), 1);
    EXPECT_EQ(::inet_pton(six ? AF_INET6 : AF_INET, destination, to), 1);
    // The fixed 12-byte signature that opens a version 2 header. It contains a zero byte, so the
    // length has to be given.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // Unlike the size word of a frame, the numbers here go out high byte first: 7000 is 0x1B58 and
    // becomes 1B 58.
    auto put16 = [&header](size_t value) {  // big-endian
        header += static_cast<char>((value >> 8) & 0xFF);
        header += static_cast<char>(value & 0xFF);
    };
    header += '\x21';                  // version 2, PROXY
    header += six ? '\x21' : '\x11';   // TCP over IPv6 / IPv4
    // The number of bytes after this field: two addresses and two 2-byte ports, so 12 for IPv4 and
    // 36 for IPv6. A wrong value would make the receiver take frame bytes for the header, or the
    // other way round.
    put16(2 * length + 4);
    // inet_pton() has already stored the addresses in network byte order, so they are copied as
    // they are. Both addresses come first, then both ports.
    header.append(reinterpret_cast<const char*>(from), length);
    header.append(reinterpret_cast<const char*>(to), length);
    put16(sourcePort);
    put16(destinationPort);
    return header;
}

// Reads exactly n bytes (or what came before the end, the reset or 10 s).
std::string ReadExactly(int fd, size_t n) {
    // The limit holds for each recv() call, not for the whole read. It keeps a server that never
    // answers from blocking the test for good.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
        // Asks for no more than is still missing, so bytes after the first n stay in the socket.
        ssize_t r = ::recv(fd, buffer, std::min(sizeof(buffer), n - got.size()), 0);
        // 0 is the end of the stream and -1 an error or the time limit. In both cases the short
        // result is returned, and the caller's comparison fails or, where an end is expected,
        // succeeds.
        if (r <= 0)
            break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

// `listen --proxy-protocol` shows each connection with the player its header names (version 1
// and 2, either family, the header in the same write as the first frame, which comes back
// without it); the trusted list takes addresses and networks.
TEST(K7FrameProxyProtocol, ListenShowsThePlayerTheHeaderNames) {
    const struct {
        const char* name;
        const char* trusted;
        std::string header;
        const char* shown;
    } cases[] = {
        {"version 1, IPv4 player", "127.0.0.1", "PROXY TCP4 203.0.113.7 127.0.0.1 4000 7000\r\n",
         "connection 1 from 203.0.113.7:4000\n"},
        {"version 1, IPv6 player", "::1, 127.0.0.1", "PROXY TCP6 2001:db8::7 ::1 4001 7000\r\n",
         "connection 1 from [2001:db8::7]:4001\n"},
        {"version 2, IPv4 player", "127.0.0.0/8", ProxyV2("198.51.100.9", "127.0.0.1", 4002, 7000),
         "connection 1 from 198.51.100.9:4002\n"},
        {"version 2, IPv6 player", "10.0.0.0/8, 127.0.0.1", ProxyV2("2001:db8::9", "::1", 4003, 7000),
         "connection 1 from [2001:db8::9]:4003\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tool listener;
        int fd = ConnectLoopback(StartListener(listener, {"--echo", "--no-dump", "--proxy-protocol", c.trusted}));
        const std::string frame = Frame(7, "hi");
        // Header and frame go out in one send, so the listener may get both from one read and has
        // to keep what follows the header as frame data.
        const std::string bytes = c.header + frame;
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        // The first bytes that come back must be the frame. If any of the header had reached the
        // session as data, the result would differ.
        EXPECT_EQ(ReadExactly(fd, frame.size()), frame);
        EXPECT_TRUE(WaitUntil([&] { return listener.OutContains(c.shown); })) << listener.Out();
        // The list is printed as it was given, blanks included.
        EXPECT_TRUE(listener.OutContains("(PROXY protocol from " + std::string(c.trusted) + ")")) << listener.Out();
        ::close(fd);
        listener.Signal(SIGTERM);
        EXPECT_EQ(listener.Wait(), 0) << listener.Out() << listener.Err();
    }
}

// A header from a balancer the list does not name reaches no session: the connection is closed
// and no frame of it is shown.
TEST(K7FrameProxyProtocol, UntrustedBalancerReachesNoSession) {
    Tool listener;
    int fd = ConnectLoopback(StartListener(listener, {"--echo", "--proxy-protocol", "10.0.0.0/8"}));
    const std::string bytes = "PROXY TCP4 203.0.113.7 127.0.0.1 4000 7000\r\n" + Frame(7, "hi");
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(ReadExactly(fd, 1), "");  // the end (or a reset), not an echo
    ::close(fd);
    listener.Signal(SIGTERM);
    // Status 0: a connection turned away for its address does not count as a framing fault.
    EXPECT_EQ(listener.Wait(), 0) << listener.Out() << listener.Err();
    // Checked after the listener has ended, when its output is final and a line that came late
    // could not be missed.
    EXPECT_FALSE(listener.OutContains("connection 1")) << listener.Out();
}

TEST(K7FrameProxyProtocol, BadListIsRefused) {
    // An IPv4 prefix has at most 32 bits. The message has to quote the entry and show the accepted
    // form.
    Result result = RunTool({"listen", "7000", "--proxy-protocol", "10.0.0.0/99"});
    EXPECT_EQ(result.status, 2) << Describe(result);
    EXPECT_NE(result.err.find("--proxy-protocol takes addresses and networks (\"127.0.0.1, 10.0.0.0/8\"), not "
                              "\"10.0.0.0/99\""),
              std::string::npos)
        << result.err;
}

// The demo echo server behind a balancer: --peers prints the player the header names.
TEST(K7FrameProxyProtocol, EchoServerPrintsThePlayer) {
    if (std::string(K7_ECHO_SERVER).empty())
        GTEST_SKIP() << "the examples are not built here";
    const int port = k7test::FreeLoopbackPort();
    TempDir dir;
    k7test::ChildProcess echo;
    // Trusts the address this test connects from. --peers is what makes the server print a line
    // for each connection.
    ASSERT_TRUE(echo.Start({K7_ECHO_SERVER, "--port", std::to_string(port), "--sessions", "4", "--proxy-protocol",
                            "127.0.0.1", "--peers"},
                           {}, dir.File("server.log")));
    auto printed = [&](const std::string& text) { return ReadFile(dir.File("server.log")).find(text) != std::string::npos; };
    // Waits for a line in the log instead of trying the port, so the first connection the server
    // sees is the one that carries the header. It also shows that the option was taken.
    ASSERT_TRUE(WaitUntil([&] { return printed("PROXY protocol from 127.0.0.1)"); })) << ReadFile(dir.File("server.log"));
    int fd = ConnectLoopback(port);
    const std::string frame = Frame(3, "player");
    const std::string bytes = ProxyV2("203.0.113.50", "127.0.0.1", 5050, static_cast<uint16_t>(port)) + frame;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The frame comes back without the header, as from k7frame's own listener. The log is polled
    // afterwards because it is written by another process.
    EXPECT_EQ(ReadExactly(fd, frame.size()), frame);
    EXPECT_TRUE(WaitUntil([&] { return printed("connection from 203.0.113.50:5050\n"); }))
        << ReadFile(dir.File("server.log"));
    ::close(fd);
    echo.Stop();
}

}  // namespace
