/*
 * Builds one command's parser on k7cli::CommandLine. Common and Seconds register readers that hold
 * pointers to the caller's variables; nothing is written until Parse runs them in command-line
 * order, so those variables must outlive that call. A usage problem, found by a reader or by the
 * command itself, ends in Fail.
 */
#include "Arguments.h"

#include <cstdio>
#include <cstdlib>

#include "ExitCode.h"
#include "Values.h"

namespace k7frame {

// m_Line is built from m_Program, so m_Program must stay declared first in the class.
Arguments::Arguments(const char* command, const char* summary)
    : m_Program(std::string("k7frame ") + command), m_Line(m_Program.c_str(), summary, ExitCodeHelp()) {}

// Without --scramble, *key is left as the caller set it, so an empty optional still means no key
// was given.
void Arguments::Common(std::optional<uint32_t>* key, bool* dump, const char* scrambleHelp) {
    m_Line.Custom("scramble", "KEY", scrambleHelp, NumberReader("--scramble", 0xFFFFFFFF, [key](uint64_t value) {
        *key = static_cast<uint32_t>(value);
    }));
    // The empty value name makes this a flag, so its reader ignores the value.
    m_Line.Custom("no-dump", "", "frame lines only, no data dump", [dump](const char*, std::string*) {
        *dump = false;
        return true;
    });
}

k7cli::CommandLine::Reader Arguments::NumberReader(const std::string& name, uint64_t max,
                                                   std::function<void(uint64_t)> store) {
    return [name, max, store](const char* value, std::string* problem) {
        uint64_t number = 0;
        if (!ParseUnsigned(value, max, &number)) {
            *problem = name + " takes a number from 0 to " + std::to_string(max) + " (decimal or 0x hex), not \"" +
                       value + "\"";
            return false;
        }
        store(number);
        return true;
    };
}

Arguments::Argument& Arguments::Seconds(const char* name, double* out, const char* help) {
    std::string option = std::string("--") + name;
    return m_Line.Custom(name, "S", help, [option, out](const char* value, std::string* problem) {
        if (ParseSeconds(value, out))
            return true;
        *problem = option + " takes seconds (\"2\", \"0.5\"), not \"" + value + "\"";
        return false;
    });
}

// With "k7frame decode --no-dump" and first = 2, the reader gets 2 elements starting at "decode".
// After a failure, options read earlier have already been stored.
int Arguments::Parse(int argc, char** argv, int first) {
    std::string problem;
    // argv[first - 1], the command's name, stands where the reader expects the program's name.
    switch (m_Line.Parse(argc - first + 1, argv + first - 1, &problem)) {
        case k7cli::ParseResult::kRun:
            return kExitOk;
        case k7cli::ParseResult::kHelp:
            std::fputs(m_Line.Help().c_str(), stdout);
            std::exit(kExitOk);
        case k7cli::ParseResult::kBad:
            break;
    }
    return Fail(problem);
}

int Arguments::Fail(const std::string& problem) const {
    m_Line.Refuse(problem);
    return kExitUsage;
}

}  // namespace k7frame
