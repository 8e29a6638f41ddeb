// The arguments of one k7frame command, read front to back. A usage problem is printed once as
// "k7frame <command>: <problem>" with a pointer to --help; the command then exits with kExitUsage.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace k7frame {

class Arguments {
public:
    // argv[first] is the first argument after the command's name; help is its --help text.
    Arguments(const char* command, const char* help, int argc, char** argv, int first);

    // The next option the command reads itself, after taking the ones every command takes:
    // --help (prints it and exits), --scramble KEY, --no-dump. Empty when the arguments are done,
    // or when a value was bad (reported; Failed() then says so).
    std::optional<std::string> NextOwn(std::optional<uint32_t>* key, bool* dump);
    bool Failed() const { return m_bFailed; }

    // The value after option; false (reported) when it is missing or malformed. Numbers are
    // decimal or 0x hex, no greater than max; seconds may have a fraction.
    bool Value(const std::string& option, std::string* out);
    template <typename T>
    bool Number(const std::string& option, uint64_t max, T* out) {
        uint64_t number = 0;
        if (!Number64(option, max, &number))
            return false;
        *out = static_cast<T>(number);
        return true;
    }
    bool Seconds(const std::string& option, double* out);

    // Prints the problem and returns kExitUsage.
    int Fail(const std::string& problem) const;

private:
    bool Number64(const std::string& option, uint64_t max, uint64_t* out);

    const char* m_szCommand;
    const char* m_szHelp;
    int m_nArgc;
    char** m_ppArgv;
    int m_nNext;
    bool m_bFailed = false;
};

}  // namespace k7frame
