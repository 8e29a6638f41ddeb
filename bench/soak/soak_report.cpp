/*
 * Gathers result lines in call order and prints them in two passes, figures before checks, with
 * the exit status taken from the checks alone.
 */
#include "soak_report.h"

#include <cstdio>

namespace soak {

// A figure is stored with ok true, but Print reads ok for checks only.
void Report::Figure(const std::string& name, const std::string& value) { m_Lines.push_back({false, true, name, value}); }

void Report::Check(const std::string& name, bool ok, const std::string& detail) {
    m_Lines.push_back({true, ok, name, detail});
}

int Report::Print() const {
    int failed = 0;
    std::printf("soak figures\n");
    for (const Line& line : m_Lines)
        if (!line.isCheck)
            std::printf("  %-38s %s\n", line.name.c_str(), line.text.c_str());
    std::printf("soak checks\n");
    for (const Line& line : m_Lines) {
        if (!line.isCheck)
            continue;
        std::printf("  %-4s %-38s %s\n", line.ok ? "ok" : "FAIL", line.name.c_str(), line.text.c_str());
        failed += !line.ok;
    }
    std::printf("soak %s (%d of the checks failed)\n", failed ? "FAILED" : "passed", failed);
    std::fflush(stdout);
    return failed ? 1 : 0;
}

std::string Number(double value, int decimals) {
    char text[64];
    // Rounds to the given decimals, so Number(2.36, 1) gives "2.4"; text beyond 63 characters is
    // cut.
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

}  // namespace soak
