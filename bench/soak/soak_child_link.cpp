/*
 * Runs this same executable again as a child process and turns the lines it prints into a tally.
 * Start spawns it with its stdout on a pipe and gives the read end to a reader thread, which
 * parses until end of file. WaitExit reaps the child and then joins that thread, so every line has
 * been handled by then.
 */
#include "soak_child_link.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace soak {

ChildLink::~ChildLink() {
    // A status below zero means the child has not been reaped yet; WaitExit stores zero or more.
    if (m_Pid > 0 && m_nStatus < 0) {
        Kill();
        WaitExit(std::chrono::seconds(5));
    }
    if (m_Reader.joinable())
        m_Reader.join();
}

bool ChildLink::Start(const std::vector<std::string>& arguments, std::string& error) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copy on stdout
    // does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    std::string self = "/proc/self/exe";
    std::vector<char*> argv;
    argv.push_back(self.data());
    // The argument vector needs writable char pointers, and these copies must live until
    // posix_spawn returns.
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int failed = ::posix_spawn(&m_Pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        // Kill and WaitExit test for a positive pid, so this makes both do nothing.
        m_Pid = -1;
        error = "the client process could not be started";
        return false;
    }
    m_Reader = std::thread([this, fd = out[0]] { ReadLines(fd); });
    return true;
}

// The loop ends when the last write end closes, which is why Start closes its own copy after
// spawning. This thread owns fd and closes it.
void ChildLink::ReadLines(int fd) {
    std::string held;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0)
            continue;
        held.append(buffer, static_cast<size_t>(n));
        size_t end;
        // One read may hold several lines or stop in the middle of one; the unfinished part waits
        // in held for the next read.
        while ((end = held.find('\n')) != std::string::npos) {
            std::string line = held.substr(0, end);
            held.erase(0, end + 1);
            // Taken for each line, so the lock is never held while read blocks.
            std::lock_guard<std::mutex> guard(m_Lock);
            // The offset is the prefix length: "unnoticed 17" skips 10 characters and stores 17.
            if (line.rfind("unnoticed ", 0) == 0)
                m_Tally.unnoticed.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + 10, nullptr, 10)));
            else if (line.rfind("goodbye-lost ", 0) == 0)
                m_Tally.goodbyeLost.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + 13, nullptr, 10)));
            else if (line.rfind("note ", 0) == 0)
                m_Tally.notes.push_back(line.substr(5));
            else if (line.rfind("finished ", 0) == 0)
                m_bFinished = line == "finished 1";
            else if (m_Tally.ReadLine(line))
                m_bGotTally = true;
        }
    }
    ::close(fd);
}

// Polls every 50 ms without blocking in waitpid, and tries at least once even with a limit of
// zero. False means the child is still running and can be waited for again.
bool ChildLink::WaitExit(std::chrono::milliseconds limit) {
    if (m_Pid <= 0)
        return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(m_Pid, &status, WNOHANG);
        if (done == m_Pid) {
            // A signal death is reported the way shells do: SIGKILL, number 9, gives 137.
            m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (m_Reader.joinable())
                m_Reader.join();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ChildLink::Kill() {
    if (m_Pid > 0)
        ::kill(m_Pid, SIGKILL);
}

}  // namespace soak
