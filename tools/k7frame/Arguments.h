// The arguments of one k7frame command, on the command-line reader every program here shares,
// with what k7frame adds: numbers in decimal or 0x hex, seconds with fractions, and the options
// every command takes (--scramble KEY, --no-dump). A usage problem is printed once as
// "k7frame <command>: <problem> (see k7frame <command> --help)"; the command then exits with
// kExitUsage. --help prints the command's help and exits with kExitOk.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "k7CommandLine.h"

namespace k7frame {

class Arguments {
public:
    using Argument = k7cli::CommandLine::Argument;

    // summary is the paragraph under the usage line of `k7frame <command> --help`.
    Arguments(const char* command, const char* summary);

    k7cli::CommandLine& Line() { return m_Line; }

    // --scramble KEY (explained by scrambleHelp) and --no-dump.
    void Common(std::optional<uint32_t>* key, bool* dump, const char* scrambleHelp);

    // A whole number no greater than max, decimal or 0x hex.
    template <typename T>
    Argument& Number(const char* name, T* out, uint64_t max, const char* help) {
        return m_Line.Custom(name, "N", help, NumberReader(name, max, [out](uint64_t value) {
            *out = static_cast<T>(value);
        }));
    }
    // Seconds, fractions allowed ("2", "0.5").
    Argument& Seconds(const char* name, double* out, const char* help);

    // Reads argv[first..argc); kExitOk, or kExitUsage after printing the problem.
    int Parse(int argc, char** argv, int first);

    // Prints the problem and returns kExitUsage.
    int Fail(const std::string& problem) const;

    // A reader of numbers for positionals and options: store receives the value.
    static k7cli::CommandLine::Reader NumberReader(const std::string& name, uint64_t max,
                                                   std::function<void(uint64_t)> store);

private:
    std::string m_Program;
    k7cli::CommandLine m_Line;
};

}  // namespace k7frame
