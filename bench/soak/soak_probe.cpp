/*
 * Reads the process's own memory, descriptors and CPU time, mostly from /proc/self. Those reads
 * need a free descriptor each, which is why DescriptorReserve can hold some back: Lend before
 * probing, Keep afterwards. ThreadCpu remembers the ticks of threads by id, so its sum depends on
 * Sample being called while they still run.
 */
#include "soak_probe.h"

#include <malloc.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soak {
namespace {

// The colon must follow the name directly, so a longer field name that begins alike does not
// match. From "VmRSS:   5120 kB" atol skips the blanks, stops at the unit and gives 5120. The
// result is -1 when the field or the file cannot be read.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// utime + stime of a /proc/<pid>/task/<tid>/stat line (fields 14 and 15; the name in
// parentheses may hold spaces).
long StatTicks(const std::string& stat) {
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skips the parenthesis and the blank after it, so the first word read is field 3, where the
    // index starts.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14)
            utime = std::atol(field.c_str());
        if (index == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

}  // namespace

long ResidentKb() { return StatusKb("VmRSS"); }
long PeakResidentKb() { return StatusKb("VmHWM"); }

long HeapInUseKb() {
    const struct mallinfo2 info = ::mallinfo2();
    // uordblks covers the arenas and hblkhd the blocks mapped on their own; large allocations
    // would be missed without the second.
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long ProcessTicks() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Converted to the unit ThreadCpu uses, so the two can be compared: 1.5 s at 100 ticks a
    // second is 150.
    return static_cast<long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

DescriptorReserve::DescriptorReserve(int count) : m_nCount(count) { Keep(); }

void DescriptorReserve::Lend() {
    for (int fd : m_Fds)
        ::close(fd);
    // Emptied so that a second Lend, or the destructor after one, does not close numbers that may
    // by then belong to others.
    m_Fds.clear();
}

void DescriptorReserve::Keep() {
    while (static_cast<int>(m_Fds.size()) < m_nCount) {
        // Close-on-exec keeps the held descriptors out of a program the process starts.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;  // taken meanwhile: held back again at the next Keep
        m_Fds.push_back(fd);
    }
}

std::vector<std::string> DescribeDescriptors() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate its result, so the text is built from the returned length;
        // targets beyond 255 bytes are cut.
        ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
        names.push_back(std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    ::closedir(dir);
    return names;
}

void ThreadCpu::Sample() {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        if (ReadFirstLine(task + "/comm") != m_Name)
            continue;
        // The kernel's figure is already a running total, so it replaces the last sample instead
        // of being added. An ended thread is no longer listed and keeps its last sampled value.
        m_TicksByTid[std::atoi(entry->d_name)] = StatTicks(ReadFirstLine(task + "/stat"));
    }
    ::closedir(dir);
}

long ThreadCpu::Ticks() const {
    long total = 0;
    for (const auto& [tid, ticks] : m_TicksByTid)
        total += ticks;
    return total;
}

long ThreadCpu::TicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

}  // namespace soak
