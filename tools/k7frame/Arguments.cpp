#include "Arguments.h"

#include <cstdio>

#include "ExitCode.h"
#include "Values.h"

namespace k7frame {

Arguments::Arguments(const char* command, int argc, char** argv, int first)
    : m_szCommand(command), m_nArgc(argc), m_ppArgv(argv), m_nNext(first) {}

std::optional<std::string> Arguments::Value(const std::string& option) {
    if (Done()) {
        Fail(option + " needs a value");
        return std::nullopt;
    }
    return Next();
}

std::optional<uint64_t> Arguments::Number(const std::string& option, uint64_t max) {
    std::optional<std::string> text = Value(option);
    uint64_t number = 0;
    if (!text)
        return std::nullopt;
    if (!ParseUnsigned(*text, max, &number)) {
        Fail(option + " takes a number from 0 to " + std::to_string(max) + " (decimal or 0x hex), not \"" + *text + "\"");
        return std::nullopt;
    }
    return number;
}

std::optional<double> Arguments::Seconds(const std::string& option) {
    std::optional<std::string> text = Value(option);
    double seconds = 0;
    if (!text)
        return std::nullopt;
    if (!ParseSeconds(*text, &seconds)) {
        Fail(option + " takes seconds (\"2\", \"0.5\"), not \"" + *text + "\"");
        return std::nullopt;
    }
    return seconds;
}

int Arguments::Fail(const std::string& problem) const {
    std::fprintf(stderr, "k7frame %s: %s (see k7frame %s --help)\n", m_szCommand, problem.c_str(), m_szCommand);
    return kExitUsage;
}

}  // namespace k7frame
