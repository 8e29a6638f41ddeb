// The log: the default standard-error line, the record sink with its kind, time, thread and
// context, the older sink beside it, replacing a sink while other threads log, and lines cut at a
// character boundary.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "k7Base/k7BaseDx.h"
#include "k7TestSupport.h"

namespace {

// Reads the system clock, not the steady one, because the tests hold the result against the
// wall-clock time stamped on log records.
int64_t NowUtcNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Records what a record sink received; the context pointer it was called with is kept too.
struct Received {
    std::mutex mutex;
    // The four vectors grow together under the mutex, so index i describes the same call in every
    // one of them.
    std::vector<k7LogRecord> records;  // pointers copied as strings below
    std::vector<std::string> messages, threads, functions;
    std::vector<void*> contexts;

    // Matches the plain function pointer a record sink needs, so the object arrives through the
    // context pointer. The lock keeps the entries of one call at one index when several threads
    // log. The message, thread and function must not be null, since a std::string is built from
    // each.
    static void Sink(void* context, const k7LogRecord* record) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back(*record);
        self->messages.emplace_back(record->message);
        self->threads.emplace_back(record->thread);
        self->functions.emplace_back(record->function);
        self->contexts.push_back(context);
    }
};

// Installs a record sink for the scope of a test and puts the previous one back.
class RecordSinkScope {
public:
    // The call hands back the replaced sink and its context as a pair, and the destructor
    // reinstalls both. The context must outlive this scope.
    RecordSinkScope(k7LogRecordSink sink, void* context) { k7Error::SetRecordSink(sink, context, &m_Previous, &m_Context); }
    ~RecordSinkScope() { k7Error::SetRecordSink(m_Previous, m_Context); }

private:
    k7LogRecordSink m_Previous = nullptr;
    void* m_Context = nullptr;
};

// What the process writes to standard error while it lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself, so direct writes to the descriptor are captured as well as
    // stdio output. The flush comes first so that text buffered earlier still goes to the old
    // destination.
    StderrCapture() {
        std::fflush(stderr);
        m_File = std::tmpfile();
        m_Saved = dup(STDERR_FILENO);
        dup2(fileno(m_File), STDERR_FILENO);
    }
    ~StderrCapture() {
        Restore();
        std::fclose(m_File);
    }
    // Ends the capture before reading, so later output goes to the real standard error again. The
    // rewind is needed because the duplicated descriptor shares its file offset with m_File, which
    // the captured writes have moved to the end. A second call returns the same text.
    std::string Text() {
        Restore();
        std::string text;
        std::rewind(m_File);
        for (int c; (c = std::fgetc(m_File)) != EOF;)
            text.push_back(static_cast<char>(c));
        return text;
    }

private:
    // Runs from both Text and the destructor; the -1 left in m_Saved turns the second run into a
    // no-op, so a closed descriptor number is not used again.
    void Restore() {
        if (m_Saved < 0)
            return;
        // Flushed while descriptor 2 still points at the temporary file; after the dup2 the
        // buffered text would miss the capture.
        std::fflush(stderr);
        dup2(m_Saved, STDERR_FILENO);
        close(m_Saved);
        m_Saved = -1;
    }
    FILE* m_File;
    // A duplicate of the original standard error, or -1 once that has been put back.
    int m_Saved;
};

// Logs from a named worker thread, so the name in brackets must be that of the thread that logged,
// and the test runner's own thread keeps its name. The two clock readings around the worker bound
// the printed time.
TEST(Log, DefaultLineCarriesUtcTimeAndThreadNameBeforeTheOldText) {
    StderrCapture capture;
    int64_t before = NowUtcNs();
    std::thread worker([] {
        pthread_setname_np(pthread_self(), "WorkIOCP7");
        k7Net::SetLastError(10061, ECONNREFUSED);
        k7Net::GetError("[k7NetworkClientSocket::OnConnectTo]");
        K7_ASSERT(1 == 2);
    });
    worker.join();
    int64_t after = NowUtcNs();
    std::string text = capture.Text();

    std::smatch match;
    // regex_match must cover the whole captured text, so any further output on standard error
    // fails the test. The seven groups are the date and time fields of the first line; the assert
    // line has no source location.
    std::regex line(
        "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{6})Z \\[WorkIOCP7\\] k7 error: "
        "\\[k7NetworkClientSocket::OnConnectTo\\]: Connection refused \\(error 10061\\) \\(tests/test_sys_log.cpp:\\d+ "
        "[^\\n]+\\)\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z \\[WorkIOCP7\\] k7 assert: Asserted : 1 == 2\n");
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    tm utc{};
    // tm counts years from 1900 and months from 0, hence the two subtractions.
    utc.tm_year = std::stoi(match[1]) - 1900;
    utc.tm_mon = std::stoi(match[2]) - 1;
    utc.tm_mday = std::stoi(match[3]);
    utc.tm_hour = std::stoi(match[4]);
    utc.tm_min = std::stoi(match[5]);
    utc.tm_sec = std::stoi(match[6]);
    // timegm reads the fields as UTC, where mktime would apply the local time zone. The six
    // printed digits are microseconds, so they are multiplied by 1000 to give nanoseconds.
    int64_t stamped = static_cast<int64_t>(timegm(&utc)) * 1000000000 + std::stoll(match[7]) * 1000;
    // The lower bound is rounded down to a microsecond and then loosened by one more: a start at
    // 5999 ns gives 4000, and a stamp cut to 5000 passes. The upper bound needs no slack, because
    // cutting digits can only make the stamp earlier.
    EXPECT_GE(stamped, before / 1000 * 1000 - 1000) << text;  // the stamp keeps microseconds
    EXPECT_LE(stamped, after) << text;
}

// The kind is the same in all three cases while the label changes, so the word after "k7" follows
// the type, not the kind. A null file drops the whole bracket with file, line and function. The
// returned length leaves out the terminator.
TEST(Log, FormatRecordWritesTheDefaultLine) {
    struct Case {
        const char* file;
        K7LOG_TYPE type;
        const char* expect;
    } cases[] = {
        {"src/a.cpp", K7LOG_ERROR, "2026-12-16T04:24:49.000123Z [k7Acceptor] k7 error: text (src/a.cpp:12 Run)"},
        {"src/a.cpp", K7LOG_REPORT, "2026-12-16T04:24:49.000123Z [k7Acceptor] k7 report: text (src/a.cpp:12 Run)"},
        {nullptr, K7LOG_ASSERT, "2026-12-16T04:24:49.000123Z [k7Acceptor] k7 assert: text"},
    };
    for (const Case& c : cases) {
        // 2026-12-16 04:24:49 UTC and 123456 ns (the line shows whole microseconds).
        k7LogRecord record{K7LOG_KIND_ERROR, c.type, c.file, 12, "Run", "text", 1797395089LL * 1000000000 + 123456,
                           "k7Acceptor"};
        char buffer[256];
        EXPECT_EQ(k7Error::FormatRecord(&record, buffer, sizeof(buffer)), static_cast<int>(std::strlen(c.expect)));
        EXPECT_STREQ(buffer, c.expect);
    }
}

// Without an explicit kind, asserts and errors become errors and reports become warnings; an
// explicit kind wins over that mapping.
TEST(Log, RecordSinkGetsKindTypeTimeThreadAndItsContext) {
    struct Case {
        K7LOG_TYPE type;
        int kind;  // -1: SetEnv without a kind
        k7LogKind expect;
    } cases[] = {
        {K7LOG_ASSERT, -1, K7LOG_KIND_ERROR},
        {K7LOG_REPORT, -1, K7LOG_KIND_WARNING},
        {K7LOG_ERROR, -1, K7LOG_KIND_ERROR},
        {K7LOG_REPORT, K7LOG_KIND_INFORMATION, K7LOG_KIND_INFORMATION},
        {K7LOG_ERROR, K7LOG_KIND_WARNING, K7LOG_KIND_WARNING},
    };
    Received received;
    int64_t before = NowUtcNs();
    {
        RecordSinkScope scope(&Received::Sink, &received);
        std::thread logger([&] {
            pthread_setname_np(pthread_self(), "host-logger");
            for (const Case& c : cases) {
                // A negative kind picks the SetEnv call without a kind argument, which is the one
                // that derives it from the type.
                if (c.kind < 0)
                    k7Error::SetEnv("src/x.cpp", 7, "F", c.type);
                else
                    k7Error::SetEnv("src/x.cpp", 7, "F", c.type, static_cast<k7LogKind>(c.kind));
                // c refers into the array, so the pointer difference is the case's index, which
                // the checks below expect in the message.
                k7Error::Log("line %d", static_cast<int>(&c - cases));
            }
        });
        logger.join();
    }
    int64_t after = NowUtcNs();
    // Stops the test on a missing or extra line, since the loop indexes the received vectors by
    // case. They are read without the mutex because the logging thread has been joined.
    ASSERT_EQ(received.records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received.records[i].kind, cases[i].expect);
        EXPECT_EQ(received.records[i].type, cases[i].type);
        EXPECT_EQ(received.records[i].line, 7);
        EXPECT_EQ(received.messages[i], "line " + std::to_string(i));
        EXPECT_EQ(received.threads[i], "host-logger");
        EXPECT_EQ(received.functions[i], "F");
        EXPECT_EQ(received.contexts[i], &received);
        // Unlike the printed line, the record's time is compared without a rounding allowance.
        EXPECT_GE(received.records[i].utcNs, before);
        EXPECT_LE(received.records[i].utcNs, after);
    }
}

TEST(Log, OlderSinkAndRecordSinkReplaceEachOtherAndRestore) {
    Received first, second;
    k7LogRecordSink previous = nullptr;
    void* previousContext = nullptr;
    k7Error::SetRecordSink(&Received::Sink, &first, &previous, &previousContext);
    // Kept apart because previous and previousContext are overwritten by the later calls, while
    // the sink from before the test has to be restored at the end.
    k7LogRecordSink outer = previous;
    void* outerContext = previousContext;

    {
        k7test::LogCapture older;  // SetSink: the registration existing callers use
        k7Error::SetEnv(nullptr, 1, "f", K7LOG_ERROR);
        k7Error::Log("to the older sink");
        EXPECT_EQ(older.Lines(), std::vector<std::string>{"to the older sink"});
        // The record sink it replaced comes back as null from SetSink: LogCapture restores the default.
    }
    k7Error::SetRecordSink(&Received::Sink, &second, &previous, &previousContext);
    EXPECT_NE(previous, &Received::Sink) << "the older sink's restore put the default back";
    k7Error::SetEnv(nullptr, 1, "f", K7LOG_ERROR);
    k7Error::Log("to the second");
    k7Error::SetRecordSink(&Received::Sink, &first, &previous, &previousContext);
    // Sink and context come back as a pair: the function is the same for both objects, so the
    // context alone tells that the second one was installed.
    EXPECT_EQ(previous, &Received::Sink);
    EXPECT_EQ(previousContext, &second);
    k7Error::Log("to the first");
    k7Error::SetRecordSink(outer, outerContext);

    // The first object was installed twice but holds one line: the one logged while the older sink
    // was in place did not reach it.
    EXPECT_EQ(first.messages, std::vector<std::string>{"to the first"});
    EXPECT_EQ(second.messages, std::vector<std::string>{"to the second"});
}

// A sink whose context is freed as soon as the sink is replaced, as a host closes its log file:
// SetRecordSink must not return while another thread is still inside the old sink.
struct ClosableFile {
    // Set in place of freeing the object, so a late delivery is counted instead of touching freed
    // memory.
    std::atomic<bool> closed{false};
    std::atomic<int> lines{0};
    // Shared by all the files of the test, so one count covers every swap.
    std::atomic<int>* usedAfterClose;
    static void Sink(void* context, const k7LogRecord*) {
        auto* file = static_cast<ClosableFile*>(context);
        for (int i = 0; i < 50; ++i) {  // the time a write to a file takes
            if (file->closed.load())
                file->usedAfterClose->fetch_add(1);
        }
        // Raised at the end of a delivery; the swapping thread waits for it to know that this sink
        // has been in use.
        file->lines.fetch_add(1);
    }
};

// Three threads log without pause while the main thread swaps the sink 200 times. A swap that
// returned too early would let a logger see closed set during its 50 checks, and the final count
// would not be zero.
TEST(Log, ReplacingASinkWaitsForLinesOtherThreadsAreDelivering) {
    std::atomic<int> usedAfterClose{0};
    std::atomic<bool> stop{false};
    k7LogRecordSink outer = nullptr;
    void* outerContext = nullptr;
    std::vector<ClosableFile*> files;
    files.push_back(new ClosableFile{{false}, {0}, &usedAfterClose});
    k7Error::SetRecordSink(&ClosableFile::Sink, files.back(), &outer, &outerContext);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!stop.load()) {
                k7Error::SetEnv(nullptr, 1, "f", K7LOG_REPORT);
                k7Error::Log("busy");
            }
        });
    for (int swap = 0; swap < 200; ++swap) {
        ClosableFile* current = files.back();
        ASSERT_TRUE(k7test::WaitUntil([&] { return current->lines.load() > 0; }));
        files.push_back(new ClosableFile{{false}, {0}, &usedAfterClose});
        // The replacement must come before the close: once this call returns, no thread may still
        // be inside the old sink.
        k7Error::SetRecordSink(&ClosableFile::Sink, files.back());
        current->closed = true;  // the host closes the file it has just unregistered
    }
    stop = true;
    for (auto& logger : loggers)
        logger.join();
    // Reinstalls the outer sink before the files are deleted, since the last one is still
    // registered until here.
    k7Error::SetRecordSink(outer, outerContext);
    EXPECT_EQ(usedAfterClose.load(), 0);
    for (ClosableFile* file : files)
        delete file;
}

// A sink that logs itself, and one that replaces itself, neither loops nor blocks.
TEST(Log, SinkThatLogsOrReplacesItselfReturns) {
    struct Reentrant {
        static void LogAgain(void* context, const k7LogRecord*) {
            ++*static_cast<int*>(context);
            k7Error::Log("again");
        }
        // Replacing a sink waits for deliveries in progress, so a call from inside the sink must
        // not wait for its own delivery, or it would block forever.
        static void ReplaceSelf(void* context, const k7LogRecord*) {
            ++*static_cast<int*>(context);
            k7Error::SetRecordSink(nullptr, nullptr);  // back to the default from inside the sink
        }
    };
    int calls = 0;
    k7LogRecordSink outer = nullptr;
    void* outerContext = nullptr;
    k7Error::SetRecordSink(&Reentrant::LogAgain, &calls, &outer, &outerContext);
    k7Error::SetEnv(nullptr, 1, "f", K7LOG_REPORT);
    k7Error::Log("first");
    // The fourth call logs too, but that line is not delivered, which ends the recursion.
    EXPECT_EQ(calls, 4);  // the line and three nested ones; deeper lines are dropped

    calls = 0;
    k7Error::SetRecordSink(&Reentrant::ReplaceSelf, &calls);
    k7Error::Log("first");
    {
        StderrCapture capture;
        k7Error::Log("second goes to the default");
        EXPECT_NE(capture.Text().find("k7 report: second goes to the default"), std::string::npos);
    }
    // Still one, so the second line did not reach the sink that had replaced itself.
    EXPECT_EQ(calls, 1);
    k7Error::SetRecordSink(outer, outerContext);
}

// Each text is filler, then one character ending overshoot bytes past the limit, then a tail that
// must vanish. A 3-byte character with overshoot 1 starts at limit - 2, so the line keeps limit -
// 2 bytes. With overshoot 0 it ends exactly at the limit and stays whole.
TEST(Log, LongLinesAreCutOnACharacterBoundary) {
    const size_t limit = k7Error::kMaxMessage;
    struct Case {
        const char* character;  // a character placed so that it ends at limit + overshoot
        size_t overshoot;
    } cases[] = {
        {"\xed\x95\x9c", 0}, {"\xed\x95\x9c", 1}, {"\xed\x95\x9c", 2},                            // 3 bytes (Korean)
        {"\xc3\xa9", 0},     {"\xc3\xa9", 1},                                                    // 2 bytes
        {"\xf0\x9f\x8e\xae", 0}, {"\xf0\x9f\x8e\xae", 1}, {"\xf0\x9f\x8e\xae", 3},               // 4 bytes
    };
    k7test::LogCapture log;
    for (const Case& c : cases) {
        size_t size = std::strlen(c.character);
        std::string text(limit + c.overshoot - size, 'a');
        text += c.character;
        text += "tail";
        log.Clear();
        k7Error::SetEnv(nullptr, 1, "f", K7LOG_ERROR);
        k7Error::Log("%s", text.c_str());
        ASSERT_EQ(log.Lines().size(), 1u);
        std::string line = log.Lines()[0];
        size_t expect = c.overshoot == 0 ? limit : limit + c.overshoot - size;  // whole, or the character dropped
        EXPECT_EQ(line.size(), expect) << size << " bytes, " << c.overshoot << " over";
        // The line must be a plain prefix of the text, with no mark added where it was cut.
        EXPECT_EQ(line, text.substr(0, expect));
    }
}

// The result is the number of bytes to keep, at most the length asked for. In the two 3-byte
// characters, lengths 4 and 5 both fall inside the second one and go back to 3. A first character
// that does not fit leaves 0.
TEST(Log, Utf8CutLengthTable) {
    struct Case {
        const char* text;
        size_t length;
        size_t expect;
    } cases[] = {
        {"abc", 2, 2},
        {"a\xc3\xa9", 2, 1},            // inside a 2-byte character
        {"a\xc3\xa9", 3, 3},            // right after it
        {"\xed\x95\x9c\xed\x95\x9c", 4, 3},
        {"\xed\x95\x9c\xed\x95\x9c", 5, 3},
        {"\xf0\x9f\x8e\xae", 3, 0},
        {"\x80\x80\x80\x80\x80", 5, 5},  // not UTF-8: cut where asked
        {"a\xff\x80", 3, 3},
        {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(k7String::Utf8CutLength(c.text, c.length), c.expect) << c.text << " at " << c.length;
}

}  // namespace
