// k7NetworkDataBase: one ODBC connection with one statement handle, driven the simplest way:
// connect to a data source by name, execute SQL text directly, step through the rows and read
// columns one at a time into the caller's buffers.
//
// The object owns its three ODBC handles (environment, connection, statement) and releases them
// in Disconnect and in its destructor; a handle field is cleared as soon as its handle is freed,
// so a released handle never reaches ODBC again. A copy starts unconnected (it keeps the three
// connection strings, so ReConnect gives it a connection of its own) and never frees its
// source's handles. Every failed ODBC call is followed by GetError, which hands the driver's
// diagnostic records with the failing call's tag to the library's log (k7Error); the password is
// never written there. The SQL text is passed through unchanged. One thread at a time; no lock.
//
// Results: 1 for success; 0 (Connect, Disconnect, ReConnect, ExecDirect, Clean, SetStmtOption)
// or -1 (FetchData, GetData, ResultColCount, ResultRowCount) for failure. SQL_NO_DATA counts
// as failure: FetchData returns -1 after the last row, ExecDirect 0 for an UPDATE or DELETE that
// changes no row. cType of GetData and the attribute of SetStmtOption are ODBC's values
// (SQL_C_LONG, SQL_C_DOUBLE, SQL_C_CHAR, SQL_ATTR_QUERY_TIMEOUT, ... from <sqlext.h>). GetData
// returns 1 for a NULL column, which it writes as the empty value of cType (an empty text, a
// zero), and for a value cut to the caller's buffer, which it logs; getDataLength tells the
// column's length or NULL.
//
// Bounds: Connect gives the driver the login bound (setLoginTimeout, SQL_ATTR_LOGIN_TIMEOUT), and
// every statement runs under the query bound (SQL_ATTR_QUERY_TIMEOUT) whether or not the driver
// keeps it: a statement still running at the bound is cancelled (SQLCancel) by a watch thread
// of the library's, and one whose server has gone silent has its connection cut a second later
// (it then fails, and ReConnect makes a new one). GetLastSqlState tells why a statement failed.
#pragma once
#include <memory>

#include "k7NetworkExport.h"

class k7NetworkStatementParameters;

class K7NET_API k7NetworkDataBase : public k7ElementBase {
public:
    // Each connection string holds at most this many characters; longer ones are refused.
    static constexpr int kMaxConnectText = 31;
    // The query time-out, in seconds, that ExecDirect sets on every statement until the host
    // sets another with SetStmtOption(SQL_ATTR_QUERY_TIMEOUT, seconds), which then stays (also
    // across ReConnect).
    static constexpr uint32_t kDefaultQueryTimeout = 1;
    // The login bound, in seconds, that Connect gives the driver until the host sets another.
    static constexpr uint32_t kDefaultLoginTimeout = 10;

    k7NetworkDataBase();
    // An unconnected copy that keeps the connection strings and the query time-out.
    k7NetworkDataBase(const k7NetworkDataBase& other);
    // Disconnects this object, then takes other's connection strings and query time-out.
    k7NetworkDataBase& operator=(const k7NetworkDataBase& other);
    ~k7NetworkDataBase() override;

    K7_DECLARE_FACTORY(k7NetworkDataBase)

    // Connects to the data source named in the ODBC ini files, as user with password, and allocates
    // the statement; 1 or 0 (a text over kMaxConnectText characters is refused).
    int Connect(char* dataSource, char* user, char* password);
    // Releases the statement, the connection and the environment; 1, or 0 when ODBC refused a
    // release.
    int Disconnect();
    // Disconnects and connects again with the strings of the last Connect; 1 or 0.
    int ReConnect();
    // Executes the SQL text on the statement, closing a cursor left open first; 1 or 0. For fixed
    // text only: a value from a player or a file goes through Prepare and the Bind calls.
    int ExecDirect(char* sql);

    // Prepared statements: values travel apart from the SQL text, so a crafted one (a name such
    // as "x'); DELETE FROM items; --") is stored as text and never runs. Prepare the text with a
    // "?" for each value, bind every parameter (numbered from 1; each value is copied), Execute,
    // then read a result with FetchData and GetData as after ExecDirect. The bound values stay
    // for the next Execute until Prepare or a new Bind replaces them. ExecDirect, Prepare and
    // ReConnect drop the prepared statement.
    //
    // Prepares sql (closing a cursor left open first); 1 or 0.
    int Prepare(const char* sql);
    // Binds a 64-bit integer to parameter number; 1, or 0 for a number below 1 or above 1000.
    int BindInteger(short number, int64_t value);
    // Binds a double to parameter number; 1 or 0.
    int BindDouble(short number, double value);
    // Binds a text (zero-terminated; null binds SQL NULL) to parameter number; 1 or 0.
    int BindText(short number, const char* text);
    // Binds length bytes of data, zero bytes included (null data binds SQL NULL), to parameter
    // number; 1 or 0.
    int BindBinary(short number, const void* data, int32_t length);
    // Executes the prepared statement with the bound values under the query bound; 1 or 0 (also
    // without a prepared statement, or with a parameter left unbound).
    int Execute();
    // Steps to the next row of the result; 1, or -1 after the last row or on failure.
    int FetchData();
    // Reads column (from 1) of the current row as cType into buffer (bufferLength bytes); 1 or -1.
    int GetData(short column, short cType, int32_t bufferLength, void* buffer);
    // Columns of the result, or -1.
    short ResultColCount();
    // Rows the last statement changed, or -1.
    int32_t ResultRowCount();
    // Closes the cursor of the result; 1 or 0.
    int Clean();
    // Sets an attribute of the statement (an ODBC SQL_ATTR_ value); 1 or 0. SQL_ATTR_QUERY_TIMEOUT
    // also becomes every later statement's time-out.
    int SetStmtOption(int attribute, unsigned int value);
    // The local date and time as text ("2024-5-7 9:3:15"), kept in m_szCurrentDate.
    char* GetCurrentDate();
    // Logs the diagnostic records of the ODBC handle (of handleType, SQL_HANDLE_STMT, ...) under
    // tag, the failed call's name, and keeps the first record's SQLSTATE (GetLastSqlState).
    void GetError(short handleType, void* handle, const char* tag);
    // The SQLSTATE (five characters, such as "42601" or "HYT00") of the first diagnostic record of
    // the last call that failed since the last Connect or statement began; "" when none failed
    // or the failure had no record (SQL_NO_DATA).
    const char* GetLastSqlState() const { return m_szLastSqlState; }
    // The login bound in seconds for the next Connect (0: the driver's own).
    void setLoginTimeout(unsigned seconds) { m_nLoginTimeout = seconds; }
    // The login bound in seconds (kDefaultLoginTimeout until set).
    unsigned getLoginTimeout() const { return m_nLoginTimeout; }

    // The column the last GetData read: its whole length in bytes (for text without the
    // terminator, also when it was cut to the caller's buffer), kNullData for a NULL, kNoTotal
    // when the driver cannot tell; 0 before any GetData and after a failed one.
    static constexpr int64_t kNullData = -1;
    static constexpr int64_t kNoTotal = -4;  // the driver cannot tell the length
    // See above.
    int64_t getDataLength() const;

protected:
    // Opaque ODBC handles (SQLHENV, SQLHDBC, SQLHSTMT); null when not allocated.
    void* m_hEnv;
    void* m_hDbc;  // the connection
    void* m_hStmt;  // the statement
    char m_szDataSource[32];  // the data source of the last Connect
    char m_szUser[32];  // its user
    char m_szPassword[32];  // its password (never logged)
    char m_szCurrentDate[32];  // the text GetCurrentDate gives
    int32_t m_bCursorClosed;  // 1: no cursor needs closing before the next statement

private:
    int64_t m_nDataLength;     // what getDataLength reports
    uint32_t m_nQueryTimeout;  // seconds; set on every statement by ExecDirect
    uint32_t m_nLoginTimeout;  // seconds; given to the driver by Connect
    char m_szLastSqlState[6];  // what GetLastSqlState gives
    int m_nDriverSocket;             // the connection's socket to its server, -1 when none is known
    uint64_t m_nDriverSocketInode;   // its inode (a reused number is not taken for it)

    void SetUpBounds();
    void FindDriverSocket();
    uint64_t WatchStatement();
    int RunStatement(const char* tag, short (*run)(void*, char*), char* sql);
    int Bind(short number, short cType, short sqlType, const void* data, int64_t length);
    void CloseOpenCursor();
    std::unique_ptr<k7NetworkStatementParameters> m_pParameters;  // the bound values
    int32_t m_bPrepared = 0;  // 1 while a prepared statement waits for Execute
    void BeginStatement();
    int ReleaseStatement();
    int ReleaseConnection();
    int ReleaseEnvironment();
    void ReportRecord(const char* tag, int index, int count, const char* state, int nativeError,
                      char* message);
    void ReportCut(short column, int32_t bufferLength, int64_t length);
};
