// What the soak reads about its own process from /proc: resident memory, descriptors, and the
// CPU time of threads by name (the acceptor thread is started anew at every server restart, so
// its time is summed over every thread that carried the name).
#pragma once
#include <map>
#include <string>

namespace soak {

long ResidentKb();      // VmRSS
long PeakResidentKb();  // VmHWM
int OpenDescriptors();

// Sums the CPU ticks (user + system) of the threads called name, counting a thread's ticks once
// even after it has ended.
class ThreadCpu {
public:
    explicit ThreadCpu(std::string name) : m_Name(std::move(name)) {}
    void Sample();
    long Ticks() const;
    static long TicksPerSecond();

private:
    std::string m_Name;
    std::map<int, long> m_TicksByTid;
};

}  // namespace soak
