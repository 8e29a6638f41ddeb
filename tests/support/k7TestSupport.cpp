/*
 * Backs the test programs with shared process-wide services: log capture, waiting, scratch
 * directories, port checks and server processes. Captured lines live in globals under one mutex,
 * because the sink is a static function that may run on any thread; creating a LogCapture empties
 * them. WaitUntil is the common polling loop, and ChildProcess::Stop uses it to give a child time
 * to exit. A ChildProcess holds at most one child, and its stored pid is positive only while that
 * child is still to be reaped.
 */
#include "k7TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace k7test {

namespace {
std::mutex g_LogMutex;
std::vector<std::string> g_LogLines;
std::vector<std::string> g_LogPlaces;
}  // namespace

LogCapture::LogCapture() {
    // Clearing comes before the sink is installed, so a line logged right after installation is
    // not wiped.
    Clear();
    m_Previous = k7Error::SetSink(&LogCapture::Sink);
}

LogCapture::~LogCapture() { k7Error::SetSink(m_Previous); }

void LogCapture::Sink(K7LOG_TYPE, const char* file, int line, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    // Both vectors grow under the same lock, so an index in Lines() matches the same index in
    // Places(); a null file still adds an empty place.
    g_LogLines.emplace_back(message);
    g_LogPlaces.push_back(file ? std::string(file) + ":" + std::to_string(line) : std::string());
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    return g_LogLines;
}

std::vector<std::string> LogCapture::Places() const {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    return g_LogPlaces;
}

bool LogCapture::Contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    for (const auto& line : g_LogLines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_LogMutex);
    g_LogLines.clear();
    g_LogPlaces.clear();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    // The condition runs at least once, even with a zero deadline, and once more after the
    // deadline, so a change during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "k7test-XXXXXX").string();
    // mkdtemp overwrites the X characters in pattern itself. On failure the path stays empty, and
    // the destructor then removes nothing.
    char* made = mkdtemp(pattern.data());
    m_Path = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!m_Path.empty())
        std::filesystem::remove_all(m_Path, ec);
}

// Binding with port 0 lets the system choose; getsockname reads the choice back. Returns 0 if
// either fails.
int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool PortAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

bool ListensHere(int port) {
    // The inodes of this process's sockets, then the system's listening TCP sockets on the port.
    std::set<std::string> mine;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // For "socket:[12345]", 14 characters long, the substring starts at 8 and takes 5, giving
        // "12345".
        if (target.rfind("socket:[", 0) == 0)
            mine.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            // State 0A is LISTEN in this table. The port is hexadecimal after the last colon:
            // "0100007F:1F90" gives 8080. The inode match ties the entry to this process.
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port && mine.count(inode))
                return true;
        }
    }
    return false;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& logFile) {
    Stop();
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Its own process group lets Stop signal the child's descendants too, without hitting the
        // test program.
        setpgid(0, 0);
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        FILE* out = logFile.empty() ? std::fopen("/dev/null", "w") : std::fopen(logFile.c_str(), "a");
        if (out) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        execvp(args[0], args.data());
        // _exit avoids running the exit handlers and flushing the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    m_Pid = pid;
    return true;
}

// Signals go to the group and also to the pid, since the group exists only once the child has run
// setpgid.
void ChildProcess::Stop() {
    if (m_Pid <= 0)
        return;
    ::kill(-m_Pid, SIGTERM);
    ::kill(m_Pid, SIGTERM);
    bool ended = WaitUntil([this] { return ::waitpid(m_Pid, nullptr, WNOHANG) == m_Pid; },
                           std::chrono::seconds(5));
    if (!ended) {
        ::kill(-m_Pid, SIGKILL);
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, nullptr, 0);
    }
    m_Pid = -1;
}

bool ChildProcess::Running() {
    if (m_Pid <= 0)
        return false;
    if (::waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) {
        // The child is reaped here, so its pid may be reused; forgetting it keeps Stop from
        // signalling a stranger.
        m_Pid = -1;
        return false;
    }
    return true;
}

std::string SourcePath(const std::string& relative) {
    const char* root = std::getenv("K7_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace k7test
