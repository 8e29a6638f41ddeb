// k7cli::CommandLine, the command-line reader of the examples, k7frame, k7_load and the soak:
// good and bad forms of every kind of argument, read through getopt_long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k7CommandLine.h"

namespace {

// The variables of one small program: every kind of option and two positionals (one optional).
struct Program {
    long port = 7000;
    int workers = 2;
    double seconds = 3;
    bool quiet = false;
    // Text is bound to two kinds of variable: a std::string with a default, and the const char*
    // below, whose null tells "not given" apart from the empty value of "--stats=".
    std::string host = "127.0.0.1";
    const char* stats = nullptr;
    std::vector<std::string> parts;  // --part, repeatable, in order
    const char* input = nullptr;
    const char* output = nullptr;
    k7cli::CommandLine line{"prog", "A program with one option of each kind."};

    // The reader is handed the addresses of this object's members and the callback captures this,
    // so a Program must stay where it was built; Parse on a copy would write into the original.
    // The member initializers run before this body, so every variable already holds its default
    // when it is registered.
    Program() {
        line.Integer("port", &port, 0, 65535, "TCP port");
        line.Integer("workers", &workers, 1, 256, "worker threads");
        line.Real("seconds", &seconds, 0.001, 86400, "how long");
        line.Flag("quiet", &quiet, "no progress");
        line.Text("host", &host, "loopback address", "ADDRESS");
        line.Text("stats", &stats, "statistics file", "FILE");
        // The callback refuses a value by filling problem and returning false before anything is
        // stored, so a refused part never reaches the list.
        line.Custom("part", "X", "one part; only \"a\" or \"b\"", [this](const char* value, std::string* problem) {
            if (std::string(value) != "a" && std::string(value) != "b") {
                *problem = "--part is a or b";
                return false;
            }
            parts.push_back(value);
            return true;
        });
        line.Positional("INPUT", &input, "what to read");
        line.Positional("OUTPUT", &output, "where to write", true);
    }

    k7cli::ParseResult Parse(std::vector<std::string> words, std::string* problem) {
        // getopt_long starts reading at index 1, so the program name has to fill index 0.
        words.insert(words.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // Moving the vector hands over its heap block, so the string objects keep their addresses
        // and the pointers already in argv stay valid, even for short strings stored inside the
        // object. A copy would leave them dangling once words is gone.
        storage = std::move(words);  // getopt_long's optarg points into these
        // The size counts "prog" and the words but not the closing null, as argc does.
        return line.Parse(static_cast<int>(storage.size()), argv.data(), problem);
    }
    std::vector<std::string> storage;
};

// A case states the value of every variable, so options that were not given are checked to have
// kept their defaults too.
struct GoodCase {
    std::vector<std::string> words;
    long port;
    int workers;
    double seconds;
    bool quiet;
    const char* host;
    const char* stats;  // nullptr: not given
    std::vector<std::string> parts;
    const char* input;
    const char* output;  // nullptr: not given
};

TEST(CommandLine, ReadsEveryGoodForm) {
    // A value that looks like an option is still a value: in "--stats --quiet in" the word --quiet
    // becomes the file name and quiet stays false. When an option is repeated the last one counts,
    // so "--port 0 --port 65535" gives 65535 and shows that both ends of the range are accepted.
    const GoodCase cases[] = {
        {{"in"}, 7000, 2, 3, false, "127.0.0.1", nullptr, {}, "in", nullptr},
        {{"--port=7001", "in"}, 7001, 2, 3, false, "127.0.0.1", nullptr, {}, "in", nullptr},
        {{"--port", "7002", "in", "out"}, 7002, 2, 3, false, "127.0.0.1", nullptr, {}, "in", "out"},
        {{"in", "--workers", "256", "--seconds=0.5"}, 7000, 256, 0.5, false, "127.0.0.1", nullptr, {}, "in", nullptr},
        {{"--quiet", "in", "out", "--host", "::1"}, 7000, 2, 3, true, "::1", nullptr, {}, "in", "out"},
        {{"--stats=", "in"}, 7000, 2, 3, false, "127.0.0.1", "", {}, "in", nullptr},
        {{"--stats", "--quiet", "in"}, 7000, 2, 3, false, "127.0.0.1", "--quiet", {}, "in", nullptr},
        {{"--part", "b", "--part=a", "in", "--part", "b"}, 7000, 2, 3, false, "127.0.0.1", nullptr, {"b", "a", "b"}, "in",
         nullptr},
        {{"--port", "0", "--port", "65535", "in"}, 65535, 2, 3, false, "127.0.0.1", nullptr, {}, "in", nullptr},
        {{"--por=9", "in"}, 9, 2, 3, false, "127.0.0.1", nullptr, {}, "in", nullptr},  // unambiguous prefix
        {{"--", "-in-"}, 7000, 2, 3, false, "127.0.0.1", nullptr, {}, "-in-", nullptr},
    };
    for (const GoodCase& c : cases) {
        // A new Program per case keeps values and repeated parts of one case out of the next.
        Program program;
        std::string problem;
        std::string words;
        for (const std::string& w : c.words)
            words += w + " ";
        ASSERT_EQ(program.Parse(c.words, &problem), k7cli::ParseResult::kRun) << words << problem;
        EXPECT_EQ(program.port, c.port) << words;
        EXPECT_EQ(program.workers, c.workers) << words;
        EXPECT_DOUBLE_EQ(program.seconds, c.seconds) << words;
        EXPECT_EQ(program.quiet, c.quiet) << words;
        EXPECT_EQ(program.host, c.host) << words;
        // A std::string cannot be built from a null pointer, so null becomes "(none)" on both
        // sides, which still differs from the empty string.
        EXPECT_EQ(program.stats ? std::string(program.stats) : "(none)", c.stats ? c.stats : "(none)") << words;
        EXPECT_EQ(program.parts, c.parts) << words;
        EXPECT_STREQ(program.input, c.input) << words;
        EXPECT_EQ(program.output ? std::string(program.output) : "(none)", c.output ? c.output : "(none)") << words;
    }
}

struct BadCase {
    std::vector<std::string> words;
    // This is looked for inside the message, so a case may give just the part that matters.
    const char* problem;
};

TEST(CommandLine, RefusesEveryBadFormNamingIt) {
    // The 20-digit port does not fit a 64-bit long and 1e999 does not fit a double, so overflow
    // has to be refused, not clamped. A nan compares false with both bounds and needs refusing as
    // well. "--p" is ambiguous because it begins both --port and --part.
    const BadCase cases[] = {
        {{"--port", "abc", "in"}, "--port wants a whole number from 0 to 65535, not \"abc\""},
        {{"--port=70000", "in"}, "--port wants a whole number from 0 to 65535, not \"70000\""},
        {{"--port", "-1", "in"}, "--port wants a whole number from 0 to 65535, not \"-1\""},
        {{"--port", "12x", "in"}, "--port wants a whole number from 0 to 65535, not \"12x\""},
        {{"--port=", "in"}, "--port wants a whole number from 0 to 65535, not \"\""},
        {{"--port", "99999999999999999999", "in"}, "--port wants a whole number from 0 to 65535"},
        {{"--workers", "0", "in"}, "--workers wants a whole number from 1 to 256, not \"0\""},
        {{"--seconds", "0", "in"}, "--seconds wants a number from 0.001 to 86400, not \"0\""},
        {{"--seconds", "nan", "in"}, "--seconds wants a number"},
        {{"--seconds=1e999", "in"}, "--seconds wants a number"},
        {{"in", "--port"}, "--port needs a value"},
        {{"--quiet=yes", "in"}, "--quiet takes no value"},
        {{"--bogus", "1", "in"}, "unknown option --bogus"},
        {{"in", "--bogus=1"}, "unknown option --bogus"},
        {{"-x", "in"}, "unknown option -x"},
        {{"--p", "1", "in"}, "ambiguous option --p"},
        {{"--part", "c", "in"}, "--part is a or b"},
        {{}, "missing arguments: INPUT"},
        {{"--quiet"}, "missing arguments: INPUT"},
        {{"in", "out", "more"}, "unexpected argument \"more\""},
    };
    for (const BadCase& c : cases) {
        Program program;
        std::string problem;
        std::string words;
        for (const std::string& w : c.words)
            words += w + " ";
        EXPECT_EQ(program.Parse(c.words, &problem), k7cli::ParseResult::kBad) << words;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << words << " said: " << problem;
    }
}

TEST(CommandLine, HelpIsAskedByEitherForm) {
    for (const char* word : {"--help", "-h"}) {
        Program program;
        std::string problem;
        // INPUT is missing from these words, yet the answer is help and not "missing arguments".
        EXPECT_EQ(program.Parse({"--port", "1", word}, &problem), k7cli::ParseResult::kHelp) << word;
    }
}

TEST(CommandLine, HelpExplainsEveryArgumentWithItsDefault) {
    Program program;
    std::string help = program.line.Help();
    // Searching backwards from position 0 can match at the very start alone, so this checks that
    // the help begins with the usage line.
    EXPECT_EQ(help.rfind("usage: prog [options] INPUT [OUTPUT]\n", 0), 0u) << help;
    // The line break right after "no progress" and "statistics file" shows that a flag and a null
    // text get no "(default ...)".
    for (const char* row : {"  --port N ", "TCP port (default 7000)\n", "  --workers N ", "worker threads (default 2)\n",
                            "  --seconds S ", "how long (default 3)\n", "  --quiet ", "no progress\n",
                            "  --host ADDRESS ", "loopback address (default 127.0.0.1)\n", "  --stats FILE ",
                            "statistics file\n", "  --part X ", "  INPUT ", "  OUTPUT ", "  -h, --help "})
        EXPECT_NE(help.find(row), std::string::npos) << row << " missing from\n" << help;
}

TEST(CommandLine, RequiredOptionIsInTheUsageAndMissedWhenAbsent) {
    long port = 0;
    k7cli::CommandLine line("client", "Connects.");
    line.Integer("port", &port, 1, 65535, "server port").Required();
    EXPECT_EQ(line.Usage(), "usage: client --port N\n");
    EXPECT_NE(line.Help().find("server port (required)"), std::string::npos) << line.Help();
    // Parse takes pointers to writable char, which string literals do not give, hence the local
    // arrays.
    char name[] = "client";
    char* none[] = {name, nullptr};
    std::string problem;
    EXPECT_EQ(line.Parse(1, none, &problem), k7cli::ParseResult::kBad);
    EXPECT_EQ(problem, "--port is required");
    char option[] = "--port=9";
    char* given[] = {name, option, nullptr};
    // The same reader parses again after a refusal, so the first run must leave nothing behind
    // that spoils the second.
    EXPECT_EQ(line.Parse(2, given, &problem), k7cli::ParseResult::kRun) << problem;
    EXPECT_EQ(port, 9);
}

}  // namespace
