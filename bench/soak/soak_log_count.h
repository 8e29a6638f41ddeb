// LogCount: a k7Error sink that counts the library's log lines by their bracketed tag instead of
// printing them (a soak makes many: every refused or failed send logs one), keeping the first
// line of each tag as a sample. Installed for the life of the object; any thread may log.
#pragma once
#include <k7Base/k7Error.h>

#include <map>
#include <mutex>
#include <string>

namespace soak {

class LogCount {
public:
    LogCount();
    ~LogCount();
    LogCount(const LogCount&) = delete;
    LogCount& operator=(const LogCount&) = delete;

    long Total() const;
    // "tag xN, ..." with the sample of each tag.
    std::string Summary() const;

private:
    static void Sink(K7LOG_TYPE, const char*, int, const char*, const char* message);

    k7LogSink m_Previous;
    mutable std::mutex m_Lock;
    std::map<std::string, std::pair<long, std::string>> m_ByTag;  // count and first line
};

}  // namespace soak
