// What the soak reads about its own process from /proc: resident memory, descriptors, and the
// CPU time of threads by name (the acceptor thread is started anew at every server restart, so
// its time is summed over every thread that carried the name).
#pragma once
#include <map>
#include <string>
#include <vector>

namespace soak {

long ResidentKb();      // VmRSS
long PeakResidentKb();  // VmHWM
long HeapInUseKb();     // bytes the allocator has handed out and not had back (mallinfo2), all arenas
int OpenDescriptors();
// "fd -> what it is" for every open descriptor.
std::vector<std::string> DescribeDescriptors();
// CPU ticks (user + system) of the whole process so far.
long ProcessTicks();

// Descriptors held back so that the probes above can open their /proc files while the process
// is out of descriptors: Lend frees them for the probes, Keep takes them back.
class DescriptorReserve {
public:
    explicit DescriptorReserve(int count);
    ~DescriptorReserve() { Lend(); }
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    void Lend();
    void Keep();

private:
    int m_nCount;
    std::vector<int> m_Fds;
};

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
