// ChildLink: the client process as the host process sees it: started from this same program with
// the client arguments, its standard output read line by line on a thread of its own (the tally,
// the unnoticed ids), its exit status collected at the end.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak_tally.h"

namespace soak {

class ChildLink {
public:
    ChildLink() = default;
    ~ChildLink();
    ChildLink(const ChildLink&) = delete;
    ChildLink& operator=(const ChildLink&) = delete;

    bool Start(const std::vector<std::string>& arguments, std::string& error);
    // True once the process has ended (its status is then kept), waiting at most limit.
    bool WaitExit(std::chrono::milliseconds limit);
    // Ends a process that overran.
    void Kill();
    int ExitStatus() const { return m_nStatus; }
    // After the exit: what it reported.
    bool Finished() const { return m_bFinished; }
    bool GotTally() const { return m_bGotTally; }
    const ClientTally& Tally() const { return m_Tally; }

private:
    void ReadLines(int fd);

    pid_t m_Pid = -1;
    int m_nStatus = -1;
    std::thread m_Reader;
    std::mutex m_Lock;  // guards what ReadLines fills in
    ClientTally m_Tally;
    bool m_bGotTally = false;
    bool m_bFinished = false;
};

}  // namespace soak
