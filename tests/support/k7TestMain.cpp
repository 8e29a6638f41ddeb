// The main of every test program: GoogleTest's, with a watchdog. A test that runs past its bound
// (K7_TEST_BOUND_S seconds, 120 by default: well under the runner's own limit) is ended, after the
// program has said which test it was and where each of its threads waits, so that a hang fails in
// minutes and names its place instead of holding the whole run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Each thread's name, the kernel function it sleeps in and its system call (number first).
void PrintThreads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::fprintf(stderr, "  thread %s \"%s\": waits in %s, system call %s\n", task->d_name,
                     FirstLine(dir + "/comm").c_str(), FirstLine(dir + "/wchan").c_str(),
                     FirstLine(dir + "/syscall").c_str());
    }
    ::closedir(tasks);
}

// Every thread's stack, where gdb is installed.
void PrintStacks() {
    if (::access("/usr/bin/gdb", X_OK) != 0)
        return;
    const std::string pid = std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execl("/usr/bin/gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt 16",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
}

class Watchdog : public testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::seconds bound) : m_Bound(bound), m_Thread([this] { Run(); }) {}
    ~Watchdog() override {
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_Stop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }

    void OnTestStart(const testing::TestInfo& test) override {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Test = std::string(test.test_suite_name()) + "." + test.name();
        m_Deadline = std::chrono::steady_clock::now() + m_Bound;
        m_Changed.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Test.clear();
        m_Changed.notify_all();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_Stop) {
            if (m_Test.empty()) {
                m_Changed.wait(lock);
                continue;
            }
            if (m_Changed.wait_until(lock, m_Deadline) == std::cv_status::timeout && !m_Test.empty() &&
                std::chrono::steady_clock::now() >= m_Deadline)
                Expire();
        }
    }
    [[noreturn]] void Expire() {
        std::fprintf(stderr, "\nwatchdog: %s ran past its bound of %lld s (K7_TEST_BOUND_S); its threads:\n",
                     m_Test.c_str(), static_cast<long long>(m_Bound.count()));
        PrintThreads();
        PrintStacks();
        std::fprintf(stderr, "watchdog: %s FAILED (hung)\n", m_Test.c_str());
        std::fflush(nullptr);
        ::_exit(124);
    }

    const std::chrono::seconds m_Bound;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::string m_Test;  // the running test; empty between tests
    std::chrono::steady_clock::time_point m_Deadline;
    bool m_Stop = false;
    std::thread m_Thread;  // last: starts once the rest is made
};

std::chrono::seconds BoundFromEnvironment() {
    const char* text = std::getenv("K7_TEST_BOUND_S");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(BoundFromEnvironment()));
    return RUN_ALL_TESTS();
}
