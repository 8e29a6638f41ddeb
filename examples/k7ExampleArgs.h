// The command line of the example programs: positional arguments, "--name value" options with a
// range, flags, and --help. What every example promises a script:
//   exit 0  done;
//   exit 1  the work failed (the cause is printed on standard error);
//   exit 2  a bad command line (the message and the usage are printed on standard error).
// --help (or -h) prints the usage on standard output and exits with 0.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace k7example {

// One "--name value" option: a whole number in [min, max] into value, or a text into text, or a
// flag ("--name" alone) into flag.
struct Option {
    const char* name;
    long* value = nullptr;
    long min = 0;
    long max = 0;
    bool* flag = nullptr;
    const char** text = nullptr;
};

[[noreturn]] inline void UsageError(const char* program, const char* usage, const char* message, const char* detail) {
    const char* slash = std::strrchr(program, '/');
    std::fprintf(stderr, "%s: %s%s\nusage: %s\n", slash ? slash + 1 : program, message, detail, usage);
    std::exit(2);
}

// Reads argv into the options and into exactly positionalCount positional arguments; exits with
// 2 on anything else, with 0 after printing the usage for --help.
inline void ParseArgs(int argc, char** argv, const char* usage, Option* options, int optionCount,
                      const char** positional = nullptr, int positionalCount = 0) {
    const char* program = argc > 0 ? argv[0] : "example";
    int given = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            std::printf("usage: %s\n", usage);
            std::exit(0);
        }
        if (arg[0] != '-' || arg[1] == '\0') {
            if (given == positionalCount)
                UsageError(program, usage, "unexpected argument ", arg);
            positional[given++] = arg;
            continue;
        }
        Option* option = nullptr;
        for (int k = 0; k < optionCount && !option; ++k)
            if (!std::strcmp(arg, options[k].name))
                option = &options[k];
        if (!option)
            UsageError(program, usage, "unknown option ", arg);
        if (option->flag) {
            *option->flag = true;
            continue;
        }
        if (i + 1 == argc)
            UsageError(program, usage, "a value is missing after ", arg);
        const char* text = argv[++i];
        if (option->text) {
            *option->text = text;
            continue;
        }
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || value < option->min || value > option->max) {
            char message[160];
            std::snprintf(message, sizeof(message), "%s wants a whole number from %ld to %ld, not ", arg, option->min,
                          option->max);
            UsageError(program, usage, message, text);
        }
        *option->value = value;
    }
    if (given != positionalCount)
        UsageError(program, usage, "missing arguments", "");
}

}  // namespace k7example
