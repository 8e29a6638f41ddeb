// k7cli::CommandLine: the command line of every program in this repository (examples, k7frame,
// the load generator, the soak), read by glibc's getopt_long. A program declares its options and
// positional arguments with their help text and the variable each one fills; the current value
// of the variable is the default the help shows. Every option takes "--name value" and
// "--name=value"; "-h" and "--help" print the help.
//
// What a program promises a script:
//   --help  the help on standard output, exit 0;
//   a bad command line (unknown option, missing or bad value, wrong number of arguments):
//           "PROGRAM: PROBLEM (see PROGRAM --help)" on standard error, exit 2.
//
// Header only, C++17, no exceptions, so that a host can copy it with an example. Not thread-safe
// (getopt_long keeps global state): parse once, on the main thread, before starting threads.
#pragma once
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace k7cli {

enum class ParseResult { kRun, kHelp, kBad };

class CommandLine {
public:
    // Reads one value into its variable; false with *problem set when the value is bad.
    using Reader = std::function<bool(const char* value, std::string* problem)>;

    struct Argument {
        std::string name;          // "port" for --port; "FILE" for a positional argument
        std::string valueName;     // "N" in "--port N"; empty for a flag
        std::string help;          // may hold '\n' for more lines
        std::string defaultText;   // shown as "(default ...)"; empty: nothing shown
        Reader read;
        bool required = false;
        bool seen = false;

        Argument& Required() {
            required = true;
            defaultText.clear();
            return *this;
        }
        Argument& Default(const char* text) {
            defaultText = text;
            return *this;
        }
    };

    // program names the program in messages ("echo_server", "k7frame decode"); summary is the
    // paragraph under the usage line; epilogue (optional) ends the help.
    CommandLine(const char* program, const char* summary, const char* epilogue = "")
        : m_Program(program), m_Summary(summary), m_Epilogue(epilogue) {}

    Argument& Flag(const char* name, bool* target, const char* help) {
        return Add(m_Options, name, "", help, "", [target](const char*, std::string*) {
            *target = true;
            return true;
        });
    }

    // A whole number in [min, max], decimal.
    template <typename T>
    Argument& Integer(const char* name, T* target, long long min, long long max, const char* help,
                      const char* valueName = "N") {
        static_assert(std::is_integral_v<T>, "Integer reads whole numbers");
        std::string option = OptionText(name);
        return Add(m_Options, name, valueName, help, std::to_string(*target),
                   [target, min, max, option](const char* value, std::string* problem) {
                       long long number = 0;
                       if (!ParseInteger(value, min, max, &number)) {
                           *problem = option + " wants a whole number from " + std::to_string(min) + " to " +
                                      std::to_string(max) + ", not \"" + value + "\"";
                           return false;
                       }
                       *target = static_cast<T>(number);
                       return true;
                   });
    }

    // A decimal number in [min, max] ("2", "0.5").
    Argument& Real(const char* name, double* target, double min, double max, const char* help,
                   const char* valueName = "S") {
        std::string option = OptionText(name);
        return Add(m_Options, name, valueName, help, Number(*target),
                   [target, min, max, option](const char* value, std::string* problem) {
                       char* end = nullptr;
                       errno = 0;
                       double number = std::strtod(value, &end);
                       if (errno != 0 || end == value || *end != '\0' || !(number >= min && number <= max)) {
                           *problem = option + " wants a number from " + Number(min) + " to " + Number(max) +
                                      ", not \"" + value + "\"";
                           return false;
                       }
                       *target = number;
                       return true;
                   });
    }

    Argument& Text(const char* name, std::string* target, const char* help, const char* valueName = "TEXT") {
        return Add(m_Options, name, valueName, help, *target, [target](const char* value, std::string*) {
            *target = value;
            return true;
        });
    }
    Argument& Text(const char* name, const char** target, const char* help, const char* valueName = "TEXT") {
        return Add(m_Options, name, valueName, help, *target ? *target : "",
                   [target](const char* value, std::string*) {
                       *target = value;
                       return true;
                   });
    }

    // An option read by the program's own reader (repeatable; read in command-line order).
    Argument& Custom(const char* name, const char* valueName, const char* help, Reader read) {
        return Add(m_Options, name, valueName, help, "", std::move(read));
    }

    // Positional arguments, in order; required unless optional is set (optional ones come last).
    Argument& Positional(const char* name, const char** target, const char* help, bool optional = false) {
        Argument& argument = Add(m_Positionals, name, name, help, "", [target](const char* value, std::string*) {
            *target = value;
            return true;
        });
        argument.required = !optional;
        return argument;
    }
    Argument& Positional(const char* name, Reader read, const char* help, bool optional = false) {
        Argument& argument = Add(m_Positionals, name, name, help, "", std::move(read));
        argument.required = !optional;
        return argument;
    }

    // Reads argv[1..argc); argv[0] is not read (the program's name is the one given above). On
    // kBad, *problem says what is wrong. argv may be reordered (options before positionals).
    ParseResult Parse(int argc, char** argv, std::string* problem) {
        std::vector<option> table;
        for (size_t i = 0; i < m_Options.size(); ++i)
            table.push_back({m_Options[i].name.c_str(), m_Options[i].valueName.empty() ? no_argument : required_argument,
                             nullptr, kFirstLong + static_cast<int>(i)});
        table.push_back({"help", no_argument, nullptr, 'h'});
        table.push_back({nullptr, 0, nullptr, 0});
        optind = 0;  // 0, not 1: glibc starts afresh, so a program (or a test) may parse again
        opterr = 0;  // the messages are ours
        for (;;) {
            int index = optind ? optind : 1;
            int got = getopt_long(argc, argv, ":h", table.data(), nullptr);
            if (got == -1)
                break;
            if (got == 'h')
                return ParseResult::kHelp;
            if (got == '?' || got == ':') {
                *problem = Refusal(got, argv[optind > index ? optind - 1 : index]);
                return ParseResult::kBad;
            }
            Argument& argument = m_Options[static_cast<size_t>(got - kFirstLong)];
            argument.seen = true;
            if (!argument.read(optarg, problem))
                return ParseResult::kBad;
        }
        return ReadPositionals(argc - optind, argv + optind, problem);
    }

    // Parse, then: the help (exit 0), or the problem (exit 2), or back to the program.
    void ParseOrExit(int argc, char** argv) {
        std::string problem;
        switch (Parse(argc, argv, &problem)) {
            case ParseResult::kRun:
                return;
            case ParseResult::kHelp:
                std::fputs(Help().c_str(), stdout);
                std::exit(0);
            case ParseResult::kBad:
                std::exit(Refuse(problem));
        }
    }

    // Prints "PROGRAM: PROBLEM (see PROGRAM --help)" and returns 2, for checks made after parsing.
    int Refuse(const std::string& problem) const {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", m_Program.c_str(), problem.c_str(), m_Program.c_str());
        return 2;
    }

    std::string Usage() const {
        std::string usage = "usage: " + m_Program;
        bool optional = false;
        for (const Argument& option : m_Options) {
            if (option.required)
                usage += " " + OptionText(option.name.c_str()) + " " + option.valueName;
            else
                optional = true;
        }
        if (optional)
            usage += " [options]";
        for (const Argument& positional : m_Positionals)
            usage += positional.required ? " " + positional.name : " [" + positional.name + "]";
        return usage + "\n";
    }

    std::string Help() const {
        std::string help = Usage() + "\n" + m_Summary;
        std::vector<std::pair<std::string, std::string>> rows;  // left column, explanation
        for (const Argument& positional : m_Positionals)
            rows.emplace_back(positional.name, Explained(positional, false));
        for (const Argument& option : m_Options)
            rows.emplace_back(OptionText(option.name.c_str()) + (option.valueName.empty() ? "" : " " + option.valueName),
                              Explained(option, true));
        rows.emplace_back("-h, --help", "this text");
        size_t width = 0;
        for (const auto& row : rows)
            width = row.first.size() > width ? row.first.size() : width;
        help += "\narguments:\n";
        for (const auto& row : rows) {
            help += "  " + row.first + std::string(width - row.first.size() + 2, ' ');
            for (char c : row.second)
                help += c == '\n' ? "\n" + std::string(width + 4, ' ') : std::string(1, c);
            help += "\n";
        }
        if (!m_Epilogue.empty())
            help += "\n" + m_Epilogue;
        return help;
    }

private:
    static constexpr int kFirstLong = 256;  // getopt_long's code of option i is kFirstLong + i

    static std::string OptionText(const char* name) { return std::string("--") + name; }

    static std::string Number(double value) {
        char text[32];
        std::snprintf(text, sizeof(text), "%g", value);
        return text;
    }

    static bool ParseInteger(const char* value, long long min, long long max, long long* out) {
        char* end = nullptr;
        errno = 0;
        long long number = std::strtoll(value, &end, 10);
        if (errno != 0 || end == value || *end != '\0' || number < min || number > max)
            return false;
        *out = number;
        return true;
    }

    // The help of argument with "(required)" or its default, on a line of its own when the last
    // line of the help is long already.
    static std::string Explained(const Argument& argument, bool isOption) {
        std::string note;
        if (isOption && argument.required)
            note = "(required)";
        else if (!argument.defaultText.empty())
            note = "(default " + argument.defaultText + ")";
        if (note.empty())
            return argument.help;
        size_t lastLine = argument.help.size() - (argument.help.rfind('\n') + 1);
        return argument.help + (lastLine + note.size() > 76 ? "\n" : " ") + note;
    }

    Argument& Add(std::deque<Argument>& into, const char* name, const char* valueName, const char* help,
                  std::string defaultText, Reader read) {
        Argument argument;
        argument.name = name;
        argument.valueName = valueName;
        argument.help = help;
        argument.defaultText = std::move(defaultText);
        argument.read = std::move(read);
        into.push_back(std::move(argument));
        return into.back();
    }

    // The problem getopt_long found with text (one element of argv).
    std::string Refusal(int got, const char* text) const {
        std::string given = text;
        std::string name = given.substr(0, given.find('='));
        if (got == ':')
            return name + " needs a value";
        if (given.find('=') != std::string::npos && given.rfind("--", 0) == 0 && Known(name))
            return name + " takes no value";
        if (given.rfind("--", 0) == 0 && given.size() > 2 && Prefixes(name.substr(2)) > 1)
            return "ambiguous option " + name;
        return "unknown option " + name;
    }

    bool Known(const std::string& option) const {
        for (const Argument& argument : m_Options)
            if (OptionText(argument.name.c_str()) == option)
                return true;
        return option == "--help";
    }

    size_t Prefixes(const std::string& start) const {
        size_t count = 0;
        for (const Argument& argument : m_Options)
            count += argument.name.rfind(start, 0) == 0;
        return count;
    }

    ParseResult ReadPositionals(int count, char** values, std::string* problem) {
        size_t required = 0;
        for (const Argument& positional : m_Positionals)
            required += positional.required;
        if (static_cast<size_t>(count) > m_Positionals.size()) {
            *problem = std::string("unexpected argument \"") + values[m_Positionals.size()] + "\"";
            return ParseResult::kBad;
        }
        if (static_cast<size_t>(count) < required) {
            *problem = "missing arguments:";
            for (size_t i = static_cast<size_t>(count); i < required; ++i)
                *problem += " " + m_Positionals[i].name;
            return ParseResult::kBad;
        }
        for (int i = 0; i < count; ++i)
            if (!m_Positionals[static_cast<size_t>(i)].read(values[i], problem))
                return ParseResult::kBad;
        for (const Argument& option : m_Options)
            if (option.required && !option.seen) {
                *problem = OptionText(option.name.c_str()) + " is required";
                return ParseResult::kBad;
            }
        return ParseResult::kRun;
    }

    std::string m_Program;
    std::string m_Summary;
    std::string m_Epilogue;
    std::deque<Argument> m_Options;  // a deque: the references Add hands out stay valid
    std::deque<Argument> m_Positionals;
};

}  // namespace k7cli
