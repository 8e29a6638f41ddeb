#include "Arguments.h"

#include <cstdio>
#include <cstdlib>

#include "ExitCode.h"
#include "Values.h"

namespace k7frame {

Arguments::Arguments(const char* command, const char* help, int argc, char** argv, int first)
    : m_szCommand(command), m_szHelp(help), m_nArgc(argc), m_ppArgv(argv), m_nNext(first) {}

bool Arguments::Value(const std::string& option, std::string* out) {
    if (m_nNext >= m_nArgc) {
        Fail(option + " needs a value");
        return false;
    }
    *out = m_ppArgv[m_nNext++];
    return true;
}

bool Arguments::Number64(const std::string& option, uint64_t max, uint64_t* out) {
    std::string text;
    if (!Value(option, &text))
        return false;
    if (ParseUnsigned(text, max, out))
        return true;
    Fail(option + " takes a number from 0 to " + std::to_string(max) + " (decimal or 0x hex), not \"" + text + "\"");
    return false;
}

bool Arguments::Seconds(const std::string& option, double* out) {
    std::string text;
    if (!Value(option, &text))
        return false;
    if (ParseSeconds(text, out))
        return true;
    Fail(option + " takes seconds (\"2\", \"0.5\"), not \"" + text + "\"");
    return false;
}

std::optional<std::string> Arguments::NextOwn(std::optional<uint32_t>* key, bool* dump) {
    while (m_nNext < m_nArgc && !m_bFailed) {
        std::string option = m_ppArgv[m_nNext++];
        if (option == "--help" || option == "-h") {
            std::printf("%s%s", m_szHelp, ExitCodeHelp());
            std::exit(kExitOk);
        }
        if (option == "--no-dump") {
            *dump = false;
        } else if (option == "--scramble") {
            uint32_t value = 0;
            m_bFailed = !Number(option, 0xFFFFFFFF, &value);
            *key = value;
        } else {
            return option;
        }
    }
    return std::nullopt;
}

int Arguments::Fail(const std::string& problem) const {
    std::fprintf(stderr, "k7frame %s: %s (see k7frame %s --help)\n", m_szCommand, problem.c_str(), m_szCommand);
    return kExitUsage;
}

}  // namespace k7frame
