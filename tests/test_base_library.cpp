// The base library services the network classes rely on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>

#include "k7Base/k7BaseDx.h"
#include "k7TestSupport.h"

namespace {

TEST(Log, AssertionAndReportLinesReachTheSink) {
    k7test::LogCapture log;
    // A failed assertion logs its expression as written and lets execution go on; one that holds
    // adds no line, so exactly two lines are expected at the end.
    K7_ASSERT(1 + 1 == 3);
    K7_ASSERT(true);
    // SetEnv comes before Log and hands it the source place and the level; neither shows up in the
    // text of the line.
    k7Error::SetEnv(__FILE__, __LINE__, __func__, K7LOG_REPORT);
    k7Error::Log("value = %d", 42);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Asserted : 1 + 1 == 3", "value = 42"}));
}

TEST(Log, SocketErrorLineCarriesTagAndSystemText) {
    k7test::LogCapture log;
    // Two numbers are stored together: the line must show the first as a number and the second as
    // the system's text for it.
    k7Net::SetLastError(10054, ECONNRESET);
    k7Net::GetError("[k7NetworkSession::SendMessage]");
    ASSERT_EQ(log.Lines().size(), 1u);
    const std::string line = log.Lines()[0];
    EXPECT_EQ(line.rfind("[k7NetworkSession::SendMessage]: ", 0), 0u) << line;
    EXPECT_NE(line.find(std::strerror(ECONNRESET)), std::string::npos) << line;
    EXPECT_NE(line.find("10054"), std::string::npos) << line;
}

TEST(Log, LastErrorIsPerThread) {
    k7Net::SetLastError(995, 0);
    std::thread other([] { k7Net::SetLastError(10061, ECONNREFUSED); });
    // Joined before the read, so the other thread has certainly stored its value; 995 can survive
    // only if each thread has its own slot.
    other.join();
    EXPECT_EQ(k7Net::GetLastError(), 995);
}

TEST(String, BoundedCopiesCutAndTerminate) {
    struct Case {
        const char* src;
        size_t size;
        const char* expect;
        int fitted;
    } cases[] = {
        {"hello", 6, "hello", 1}, {"hello", 5, "hell", 0}, {"hello", 1, "", 0}, {"", 4, "", 1},
    };
    for (const Case& c : cases) {
        char field[8];
        std::memset(field, 'X', sizeof(field));
        // The size counts the terminator and the result tells whether all of it fitted: "hello"
        // needs 6, so size 6 gives 1, while size 5 leaves "hell" and gives 0.
        EXPECT_EQ(k7String::NCopy(field, c.src, c.size), c.fitted) << c.src << " " << c.size;
        EXPECT_STREQ(field, c.expect);
        // The first byte after the given size must still be the filler, for example field[5] for
        // size 5; the cap at 7 keeps the index inside the array.
        EXPECT_EQ(field[c.size < 7 ? c.size : 7], 'X') << "wrote past the field";
    }
    char text[8] = "ab";
    // The size is that of the whole array, not of the room left: "ab", five more characters and
    // the terminator fill 8 bytes, and the cut gives 0.
    EXPECT_EQ(k7String::NConcat(text, "cdefghij", sizeof(text)), 0);
    EXPECT_STREQ(text, "abcdefg");
    char small[6];
    // Returns the length the full text needs, as snprintf does: "abc-1234" is 8 characters
    // although only 5 fit beside the terminator.
    EXPECT_EQ(k7String::Format(small, sizeof(small), "%s-%d", "abc", 1234), 8);
    EXPECT_STREQ(small, "abc-1");
    EXPECT_EQ(k7String::ToInt(" -42x"), -42);
    EXPECT_EQ(k7String::NCompare("abcd", "abce", 3), 0);
}

TEST(Memory, LiveBlocksAreCountedPerSourcePosition) {
    // Compared with a starting count, because other blocks from this source file may be alive
    // already.
    const int before = k7mem::GetLiveCount(__FILE__);
    void* a = K7_ALLOC(100);
    void* b = K7_ALLOC(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_EQ(k7mem::GetLiveCount(__FILE__), before + 2);
    K7_FREE(a);
    EXPECT_EQ(k7mem::GetLiveCount(__FILE__), before + 1);
    K7_FREE(b);
    EXPECT_EQ(k7mem::GetLiveCount(__FILE__), before);
}

// The test polls passes while the thread runs, hence the atomic; seenName is a plain string and is
// read only after Terminate(true) has returned.
class CountingThread : public k7Thread {
public:
    std::atomic<int> passes{0};
    std::string seenName;
    unsigned int OnRunning(void*) override {
        // Linux thread names take at most 16 bytes with the terminator, and pthread_getname_np
        // needs room for that.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seenName = name;
        while (!IsTerminating()) {
            m_hThread->Wait(1);
            ++passes;
        }
        // Comes back through GetExitCode, which shows that the loop ended by itself and the hook
        // returned.
        return 7;
    }
};

TEST(Thread, RunsHooksUnderItsNameAndStopsOnTerminate) {
    CountingThread t;
    ASSERT_EQ(t.Create("WorkIOCP12345678", nullptr, 4096, nullptr, 3), 1);
    EXPECT_EQ(t.Create("again", nullptr, 4096, nullptr, 3), 0);  // one thread per object
    // Makes sure the loop is really turning before it is told to stop.
    ASSERT_TRUE(k7test::WaitUntil([&] { return t.passes > 10; }));
    EXPECT_EQ(t.Terminate(true), 1);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.GetExitCode(), 7u);
    EXPECT_EQ(t.seenName, "WorkIOCP1234567");  // the system keeps 15 characters
}

TEST(Thread, RunGateHoldsASuspendedLoop) {
    k7Event gate(true);
    EXPECT_EQ(gate.Wait(0), 1);
    gate.Reset();
    EXPECT_EQ(gate.Wait(5), 0);
    std::thread setter([&] { gate.Set(); });
    // Either order of the threads works: if Set runs first, the event stays set and the wait
    // returns at once.
    EXPECT_EQ(gate.Wait(0xFFFFFFFFu), 1);
    setter.join();
}

TEST(Scrambler, ChangesEveryByteAndRestoresExactly) {
    // The fixed seed gives the same data and keys in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        std::vector<uint8_t> data(1 + rng() % 2000);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        auto original = data;
        uint32_t key = rng();
        BitRotateEncript(data.data(), static_cast<int>(data.size()), key);
        for (size_t i = 0; i < data.size(); ++i)
            ASSERT_NE(data[i], original[i]) << "byte " << i;
        // Done on a copy, so the scrambled bytes are still there for the right key.
        auto wrongKey = data;
        BitRotateDecript(wrongKey.data(), static_cast<int>(wrongKey.size()), key + 1);
        EXPECT_NE(wrongKey, original);
        BitRotateDecript(data.data(), static_cast<int>(data.size()), key);
        ASSERT_EQ(data, original);
    }
    // Not a plain one-byte XOR: equal inputs at different positions scramble differently.
    std::vector<uint8_t> zeros(64, 0);
    BitRotateEncript(zeros.data(), 64, 99);
    // Zeros lay bare what is mixed into the data. A one-byte XOR would give 64 equal bytes and a
    // count of 0; here more than 50 of the 63 others must differ from the first.
    int distinct = 0;
    for (size_t i = 1; i < zeros.size(); ++i)
        distinct += zeros[i] != zeros[0];
    EXPECT_GT(distinct, 50);
}

TEST(MD5, KnownDigests) {
    struct Case {
        const char* input;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const Case& c : cases) {
        UINT128 digest;
        k7MD5::Gen(c.input, std::strlen(c.input), &digest);
        // 32 hex digits and the terminator.
        char text[33];
        k7MD5::GetMD5String(text, &digest);
        EXPECT_STREQ(text, c.hex);
    }
}

TEST(List, AddGetRemoveAndCopy) {
    k7List list(8);
    int a = 1, b = 2, c = 3;
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    // Copied before the removal, so its three items and &b at index 1 prove that it has an array
    // of its own.
    k7List copy(list);
    EXPECT_EQ(list.RemoveAt(1), 1);
    EXPECT_EQ(list.GetCount(), 2);
    // Later items move down to close the gap: &c goes from index 2 to 1.
    EXPECT_EQ(list.GetItem(1), &c);
    EXPECT_EQ(list.GetItem(5), nullptr);
    EXPECT_EQ(copy.GetCount(), 3);
    EXPECT_EQ(copy.GetItem(1), &b);
}

TEST(FileStream, CreateWriteReadSeekAndFailures) {
    k7test::TempDir dir;
    const std::string path = dir.File("data.bin");
    k7FileStream out;
    ASSERT_EQ(out.Create(path.c_str(), 2, 0), 1);
    char scratch[8];
    // Counts what was written after the cut, unlike k7String::Format: the full text has 12
    // characters, of which "n=12345" goes to the file.
    EXPECT_EQ(out.Printf(scratch, sizeof(scratch), "n=%d;", 123456789), 7);  // cut to the scratch
    EXPECT_EQ(out.Write("xyz", 3), 3u);
    out.Close();

    k7FileStream in;
    ASSERT_EQ(in.Open(path.c_str(), 5, 0), 1);
    // The 7 characters from Printf and the 3 from Write.
    EXPECT_EQ(in.GetSize(), 10);
    EXPECT_EQ(in.SetPosition(7, 1), 1);
    // Zeroed because only 3 bytes are read, and the string comparison below needs a terminator
    // after them.
    char buf[16] = {};
    EXPECT_EQ(in.Read(buf, sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "xyz");
    k7FileStream copy(in);  // a copy starts closed and never closes the source's file
    EXPECT_FALSE(copy.IsOpen());
    EXPECT_TRUE(in.IsOpen());

    k7FileStream missing;
    EXPECT_EQ(missing.Open(dir.File("none").c_str(), 5, 0), 0);
    // A read on a stream that never opened gives this value and not 0, so it can't be taken for
    // the end of a file.
    EXPECT_EQ(missing.Read(buf, 1), 0xFFFFFFFFu);
}

}  // namespace
