// The databases the database tests run against, set up by the test program itself:
// - an ODBC configuration in a temporary directory (odbcinst.ini naming the SQLite and PostgreSQL
//   drivers, odbc.ini with the data sources), with ODBCSYSINI and ODBCINI pointing at it; it is
//   written on first use, which must come before the program's first ODBC call;
// - a SQLite data source on a database file in that directory;
// - a PostgreSQL cluster made with initdb in that directory, run as an unprivileged user (the
//   server refuses root) on a free loopback port, with a login role that has a password (scram
//   on the 127.0.0.1 host line, so a wrong password really fails). Started on first use.
#pragma once
#include <memory>
#include <string>

namespace k7dbtest {

enum class Backend { SQLite, PostgreSQL };

const char* BackendName(Backend backend);

// What a test passes to Connect for a backend.
struct Login {
    std::string dataSource;
    std::string user;
    std::string password;
};

// Password of the PostgreSQL role: 31 characters, the longest a connection string may be, and
// a plain identifier (so a test can make a driver echo it).
extern const char* const kPassword;

// Writes the ODBC configuration (once) and returns the directory holding it.
const std::string& OdbcDirectory();

// A data source name of exactly 31 characters that names the SQLite database too.
std::string LongSQLiteDataSource();

// Login for the backend; for PostgreSQL the server is started on first use (empty dataSource
// and a failed test when it cannot be started; error() tells why).
Login LoginFor(Backend backend);

// A PostgreSQL data source on a loopback port where SilentServer listens: it takes connections
// (the system's backlog) and never says a word.
Login SilentPostgresLogin();

class SilentServer {
public:
    SilentServer();  // listens on the port of SilentPostgresLogin's data source
    ~SilentServer();
    bool Ok() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

// The PostgreSQL server of the test program.
class PostgresServer {
public:
    static PostgresServer& Get();
    bool Start();      // initdb on first start, then the server; true once it accepts connections
    void Stop();       // fast shutdown: open connections are cut; waits until the server is gone
    // Stops (SIGSTOP) and continues (SIGCONT) the server and its processes: a server that keeps
    // its connections open and answers nothing.
    void Pause();
    void Resume();
    bool Running();
    int Port() const { return m_nPort; }
    const std::string& Error() const { return m_szError; }
    ~PostgresServer();

private:
    PostgresServer();
    bool InitCluster();
    bool CreateRole();
    bool AcceptsConnections();
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
    int m_nPort = 0;
    bool m_bInitialised = false;
    std::string m_szError;
};

}  // namespace k7dbtest
