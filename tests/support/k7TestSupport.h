// Shared helpers of the test programs: captured log lines, waiting on a condition with a
// deadline, temporary directories, free loopback ports and child processes (test servers).
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "k7Base/k7Error.h"

namespace k7test {

// Captures every k7Error line while alive (one capture at a time; lines from any thread).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    // The source position of each captured line, "file:line" ("" for a line without a file).
    std::vector<std::string> Places() const;
    // True when some captured line contains text.
    bool Contains(const std::string& text) const;
    void Clear();

private:
    static void Sink(K7LOG_TYPE, const char*, int, const char*, const char* message);
    k7LogSink m_Previous;
};

// Polls condition until it holds or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for servers that cannot take port 0).
int FreeLoopbackPort();

// True once a TCP connect to 127.0.0.1:port succeeds.
bool PortAccepts(int port);
// True when this process has a socket listening on the TCP port (any local address). Unlike
// PortAccepts, another program that took the port since cannot make it true.
bool ListensHere(int port);

// A child process (a test server); killed (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Starts argv[0] (looked up on PATH) with env additions "NAME=value"; output goes to logFile
    // (or is discarded when empty). False when it cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& logFile = "");
    void Stop();
    bool Running();
    int Pid() const { return m_Pid; }

private:
    int m_Pid = -1;
};

// Path of a file in the source tree (K7_SOURCE_DIR is set by ctest).
std::string SourcePath(const std::string& relative);

// Whole file as bytes ("" when unreadable).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace k7test
