/*
 * Counts log lines by tag while a LogCount exists, its constructor diverting the library's sink
 * and its destructor restoring the former one. Sink is static and finds the object through
 * g_pActive, so one counter can be installed at a time; m_Lock guards the map that Sink fills and
 * Total and Summary read.
 */
#include "soak_log_count.h"

namespace soak {
namespace {
LogCount* g_pActive = nullptr;  // the one installed counter
}

LogCount::LogCount() {
    // Set before the sink is installed, so that the first line to arrive finds its counter.
    g_pActive = this;
    m_Previous = k7Error::SetSink(&LogCount::Sink);
}

LogCount::~LogCount() {
    k7Error::SetSink(m_Previous);
    g_pActive = nullptr;
}

void LogCount::Sink(K7LOG_TYPE, const char*, int, const char*, const char* message) {
    LogCount* self = g_pActive;
    if (!self || !message)
        return;
    std::string line = message;
    // The last ']' up to index 80 ends the tag: "[a] [b] failed" counts under "[a] [b]".
    size_t close = line.rfind(']', 80);
    std::string tag = line[0] == '[' && close != std::string::npos ? line.substr(0, close + 1) : line.substr(0, 40);
    std::lock_guard<std::mutex> guard(self->m_Lock);
    auto& entry = self->m_ByTag[tag];
    if (entry.first++ == 0)
        entry.second = line;
}

long LogCount::Total() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    long total = 0;
    for (const auto& [tag, entry] : m_ByTag)
        total += entry.first;
    return total;
}

std::string LogCount::Summary() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::string text;
    for (const auto& [tag, entry] : m_ByTag) {
        if (!text.empty())
            text += "; ";
        std::string sample = entry.second;
        while (!sample.empty() && (sample.back() == '\n' || sample.back() == '\r'))
            sample.pop_back();
        text += std::to_string(entry.first) + " x \"" + sample + "\"";
    }
    return text.empty() ? "none" : text;
}

}  // namespace soak
