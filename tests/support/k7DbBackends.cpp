/*
 * Builds one shared configuration on first use and hangs every backend off it: TheConfig creates
 * the directory, picks both ports, writes the ini files and sets the environment. The login
 * functions, SilentServer and PostgresServer all read ports or paths from it, so any of them may
 * be the first call. LoginFor starts PostgreSQL on demand through Start, which runs initdb,
 * launches the server, polls until it is ready and then creates the role and database. Helper
 * programs run through RunToEnd, while the server stays a child process that Stop, Pause and
 * Resume signal by its pid.
 */
#include "k7DbBackends.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "k7TestSupport.h"

namespace k7dbtest {

// The 31 characters are "k7secretpw_" (11) plus the letters a to t (20). CreateRole pastes the
// value between single quotes without escaping, so it must not contain a quote.
const char* const kPassword = "k7secretpw_abcdefghijklmnopqrst";

namespace {

namespace fs = std::filesystem;

// CreateRole puts these two names into SQL unquoted, and PostgreSQL folds unquoted names to lower
// case. An upper-case letter here would create a role or database whose name differs from the one
// the logins and odbc.ini use.
const char* const kRoleName = "k7user";
const char* const kDatabaseName = "k7test";

struct Config {
    k7test::TempDir dir;
    int postgresPort = 0;
    int silentPort = 0;
};

// The first directory that holds the file wins, so the order of the list is the order of
// preference.
std::string FindFile(const std::vector<std::string>& directories, const std::string& name) {
    for (const auto& d : directories)
        if (fs::exists(d + "/" + name))
            return d + "/" + name;
    return name;  // left to the driver manager's own search
}

std::string OdbcDriver(const std::string& name) {
    return FindFile({"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                     "/usr/lib/odbc", "/usr/lib64", "/usr/lib"},
                    name);
}

// The static is initialised on the first call only; later calls return the same directory and
// ports, which stay fixed for the whole program.
Config& TheConfig() {
    static Config config = [] {
        Config c;
        // The PostgreSQL user must reach its cluster below this directory.
        ::chmod(c.dir.Path().c_str(), 0755);
        // Both ports are chosen before anything listens on them, because odbc.ini has to name them
        // now; the servers bind to these numbers later.
        c.postgresPort = k7test::FreeLoopbackPort();
        c.silentPort = k7test::FreeLoopbackPort();
        const std::string& d = c.dir.Path();
        k7test::WriteFile(d + "/odbcinst.ini",
                          "[k7SQLite]\nDriver=" + OdbcDriver("libsqlite3odbc.so") + "\n\n"
                          "[k7PostgreSQL]\nDriver=" + OdbcDriver("psqlodbca.so") + "\n");
        // The same settings are written under two section names, so the short and the long data
        // source open the same database file.
        std::string sqlite = "Driver=k7SQLite\nDatabase=" + d + "/k7.db\nTimeout=300\n\n";
        k7test::WriteFile(d + "/odbc.ini",
                          "[k7sqlite]\n" + sqlite + "[" + LongSQLiteDataSource() + "]\n" + sqlite +
                              "[k7postgres]\nDriver=k7PostgreSQL\nServername=127.0.0.1\nPort=" +
                              std::to_string(c.postgresPort) + "\nDatabase=" + kDatabaseName +
                              "\nDebug=0\nCommLog=0\n\n[k7pgsilent]\nDriver=k7PostgreSQL\nServername=127.0.0.1\nPort=" +
                              std::to_string(c.silentPort) + "\nDatabase=" + kDatabaseName + "\n");
        // unixODBC's ini reader comes and goes with the SQLite driver, and the ini cache it keeps
        // goes unreachable at each unload (LeakSanitizer reports it): keep it loaded throughout.
        ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
        ::setenv("ODBCSYSINI", d.c_str(), 1);
        ::setenv("ODBCINI", (d + "/odbc.ini").c_str(), 1);
        return c;
    }();
    return config;
}

// The newest installed PostgreSQL's program directory (/usr/lib/postgresql/<major>/bin).
std::string PostgresBin() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    // With the error_code overload a missing directory yields an empty range instead of an
    // exception; the result is then an empty string, which InitCluster reports.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        std::string name = entry.path().filename().string();
        // Only all-digit names get past this test, so std::stoi below has a number to parse.
        // Versions are compared as numbers: 16 beats 9, whereas as strings "9" would sort after
        // "16".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            !fs::exists(entry.path() / "bin/postgres"))
            continue;
        if (std::stoi(name) > bestVersion) {
            bestVersion = std::stoi(name);
            best = (entry.path() / "bin").string();
        }
    }
    return best;
}

// The server refuses to run as root: then it runs as "postgres" (or "nobody").
struct RunUser {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// switchUser stays false when the tests do not run as root, and also when neither account exists;
// AsServerUser then leaves the command unchanged.
RunUser ServerUser() {
    RunUser user;
    if (::geteuid() != 0)
        return user;
    const passwd* pw = ::getpwnam("postgres");
    if (!pw)
        pw = ::getpwnam("nobody");
    if (pw) {
        user.switchUser = true;
        user.uid = pw->pw_uid;
        user.gid = pw->pw_gid;
    }
    return user;
}

// setpriv replaces itself with the given program instead of forking, so the pid of the started
// child is the server's own, which Stop and Pause depend on. --clear-groups drops root's
// supplementary groups as well.
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
    RunUser user = ServerUser();
    if (!user.switchUser)
        return argv;
    std::vector<std::string> full = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Runs a program to its end; its exit status (-1 when it could not run).
int RunToEnd(const std::vector<std::string>& argv, const std::string& logFile) {
    // The pointers refer to the strings inside argv, which outlive the call; execvp needs the null
    // pointer at the end of the array.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    // The child sends both output streams to the log, in append mode so that successive programs
    // add to it. If execvp fails, _exit leaves without running the parent's static destructors in
    // the child, and the caller sees status 127.
    if (pid == 0) {
        FILE* out = std::fopen(logFile.c_str(), "a");
        if (out) {
            ::dup2(fileno(out), 1);
            ::dup2(fileno(out), 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A program killed by a signal has no exit status and is reported as -1, so callers need only
    // compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The processes whose parent is pid (from /proc).
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the directory listing and this read; the line is then empty,
        // no parenthesis is found and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // parsing starts after the last one. From "812 (a) b) S 640 ..." the scan reads state S
        // and parent 640.
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

}  // namespace

Login SilentPostgresLogin() {
    // Called for its effect: the data source must be written and the environment set before the
    // login is used.
    OdbcDirectory();
    return Login{"k7pgsilent", kRoleName, kPassword};
}

// Nothing ever calls accept: the kernel completes the handshakes for the listen queue, so a client
// connects and then waits for an answer. If any step fails, m_Fd ends at -1 and Ok() returns
// false.
SilentServer::SilentServer() {
    m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(TheConfig().silentPort));
    // Every SilentServer uses the same port, so a later one must be able to bind while old
    // connections are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_Fd >= 0 && (::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_Fd, 16) != 0)) {
        ::close(m_Fd);
        m_Fd = -1;
    }
}

SilentServer::~SilentServer() {
    if (m_Fd >= 0)
        ::close(m_Fd);
}

const char* BackendName(Backend backend) {
    return backend == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

const std::string& OdbcDirectory() { return TheConfig().dir.Path(); }

std::string LongSQLiteDataSource() { return "k7sqlite_with_a_31_letter_name_"; }

Login LoginFor(Backend backend) {
    OdbcDirectory();
    if (backend == Backend::SQLite)
        return Login{"k7sqlite", "k7user", kPassword};  // the SQLite driver ignores user and password
    // Start returns at once when the server is running, so this also brings it back after a test
    // has called Stop.
    if (!PostgresServer::Get().Start())
        return Login{};
    return Login{"k7postgres", kRoleName, kPassword};
}

// clusterDir is the parent of the "data" directory and also holds the server's Unix socket,
// through which CreateRole connects.
struct PostgresServer::Impl {
    k7test::ChildProcess server;
    std::string bin;
    std::string clusterDir;
    std::string logFile;
};

PostgresServer& PostgresServer::Get() {
    // The constructor calls TheConfig, so the configuration is complete before this object is and
    // is destroyed after it. The destructor's Stop therefore still has the configuration
    // available.
    static PostgresServer server;
    return server;
}

PostgresServer::PostgresServer() : m_pImpl(std::make_unique<Impl>()) {
    m_nPort = TheConfig().postgresPort;
    m_pImpl->bin = PostgresBin();
    m_pImpl->clusterDir = OdbcDirectory() + "/pg";
    m_pImpl->logFile = OdbcDirectory() + "/postgres.log";
}

PostgresServer::~PostgresServer() { Stop(); }

bool PostgresServer::InitCluster() {
    if (m_pImpl->bin.empty()) {
        m_szError = "no PostgreSQL server under /usr/lib/postgresql (package postgresql)";
        return false;
    }
    ::mkdir(m_pImpl->clusterDir.c_str(), 0700);
    RunUser user = ServerUser();
    // The directory was made by root with mode 0700, so the server's user could not create the
    // cluster in it without becoming its owner.
    if (user.switchUser && ::chown(m_pImpl->clusterDir.c_str(), user.uid, user.gid) != 0) {
        m_szError = "cannot hand the cluster directory to the server's user";
        return false;
    }
    // Trust on the Unix socket lets CreateRole log in as the superuser without a password, while
    // TCP logins must pass the scram check. -N skips syncing to disk, which a throwaway cluster
    // does not need.
    int rc = RunToEnd(AsServerUser({m_pImpl->bin + "/initdb", "-D", m_pImpl->clusterDir + "/data",
                                    "-U", "postgres", "--auth-local=trust",
                                    "--auth-host=scram-sha-256", "-N", "-E", "UTF8", "--locale=C"}),
                      m_pImpl->logFile);
    if (rc != 0) {
        m_szError = "initdb failed: " + k7test::ReadFile(m_pImpl->logFile);
        return false;
    }
    return true;
}

bool PostgresServer::CreateRole() {
    std::string sql1 = std::string("CREATE ROLE ") + kRoleName + " LOGIN PASSWORD '" + kPassword + "'";
    std::string sql2 = std::string("CREATE DATABASE ") + kDatabaseName + " OWNER " + kRoleName;
    // Each statement has its own -c because CREATE DATABASE cannot run inside a transaction block,
    // and statements sharing one -c string would form a single transaction. ON_ERROR_STOP turns a
    // failed statement into a nonzero exit status.
    int rc = RunToEnd({m_pImpl->bin + "/psql", "-X", "-q", "-h", m_pImpl->clusterDir, "-p",
                       std::to_string(m_nPort), "-U", "postgres", "-d", "postgres", "-v",
                       "ON_ERROR_STOP=1", "-c", sql1, "-c", sql2},
                      m_pImpl->logFile);
    if (rc != 0)
        m_szError = "creating the role failed: " + k7test::ReadFile(m_pImpl->logFile);
    return rc == 0;
}

// The server writes "ready" into the status line (the 8th) of postmaster.pid once it accepts
// connections; reading it costs no process start.
bool PostgresServer::AcceptsConnections() {
    std::string pidFile = k7test::ReadFile(m_pImpl->clusterDir + "/data/postmaster.pid");
    size_t line = 0, at = 0;
    // After seven newlines, at is the start of the eighth line. If the file is missing or still
    // short, line stays below 7 and the return expression stops before compare could be given
    // npos.
    while (line < 7 && (at = pidFile.find('\n', at)) != std::string::npos) {
        ++at;
        ++line;
    }
    return line == 7 && pidFile.compare(at, 5, "ready") == 0 && k7test::PortAccepts(m_nPort);
}

bool PostgresServer::Start() {
    if (Running())
        return true;
    // Taken before the flag is set, since it also decides at the end whether CreateRole runs. A
    // start after Stop reuses the cluster with its role and database.
    bool first = !m_bInitialised;
    if (first && !InitCluster())
        return false;
    m_bInitialised = true;
    bool started = m_pImpl->server.Start(
        AsServerUser({m_pImpl->bin + "/postgres", "-D", m_pImpl->clusterDir + "/data", "-p",
                      std::to_string(m_nPort), "-k", m_pImpl->clusterDir, "-c",
                      "listen_addresses=127.0.0.1", "-c", "fsync=off"}),
        {}, m_pImpl->logFile);
    // The wait also ends when the server dies, so a bad start fails early instead of using the
    // full 60 seconds; the last Running() tells the two outcomes apart.
    bool ready = started && k7test::WaitUntil(
                                [&] { return !m_pImpl->server.Running() || AcceptsConnections(); },
                                std::chrono::seconds(60)) &&
                 m_pImpl->server.Running();
    if (!ready) {
        m_szError = "the PostgreSQL server did not start: " + k7test::ReadFile(m_pImpl->logFile);
        m_pImpl->server.Stop();
        return false;
    }
    return !first || CreateRole();
}

// Resume a paused server before calling this: a stopped process does not act on SIGINT until it is
// continued, so the wait would run for its full 30 seconds.
void PostgresServer::Stop() {
    if (!m_pImpl->server.Running())
        return;
    ::kill(m_pImpl->server.Pid(), SIGINT);  // fast shutdown
    k7test::WaitUntil([&] { return !m_pImpl->server.Running(); }, std::chrono::seconds(30));
    m_pImpl->server.Stop();
}

bool PostgresServer::Running() { return m_pImpl->server.Running(); }

void PostgresServer::Pause() {
    pid_t pid = m_pImpl->server.Pid();
    ::kill(pid, SIGSTOP);
    // Each connection is served by a child process of its own, so stopping the parent alone would
    // leave open connections answering. The parent is signalled first because a stopped server
    // forks no further children that the listing would miss.
    for (pid_t child : ChildrenOf(pid))
        ::kill(child, SIGSTOP);
}

void PostgresServer::Resume() {
    pid_t pid = m_pImpl->server.Pid();
    for (pid_t child : ChildrenOf(pid))
        ::kill(child, SIGCONT);
    ::kill(pid, SIGCONT);
}

}  // namespace k7dbtest
