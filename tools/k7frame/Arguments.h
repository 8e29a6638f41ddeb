// The arguments of one k7frame command, read front to back. A usage problem is printed once as
// "k7frame <command>: <problem>" with a pointer to --help; the command then exits with kExitUsage.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace k7frame {

class Arguments {
public:
    // argv[first] is the first argument after the command's name.
    Arguments(const char* command, int argc, char** argv, int first);

    bool Done() const { return m_nNext >= m_nArgc; }
    std::string Next() { return m_ppArgv[m_nNext++]; }

    // The value after option, or nullopt (reported) when it is missing.
    std::optional<std::string> Value(const std::string& option);
    // Value read as a number no greater than max / as seconds / as a 32-bit key (reported when bad).
    std::optional<uint64_t> Number(const std::string& option, uint64_t max);
    std::optional<double> Seconds(const std::string& option);

    // Prints the problem and returns kExitUsage.
    int Fail(const std::string& problem) const;

private:
    const char* m_szCommand;
    int m_nArgc;
    char** m_ppArgv;
    int m_nNext;
};

}  // namespace k7frame
