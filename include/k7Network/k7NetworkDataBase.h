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
#pragma once
#include "k7NetworkExport.h"

class K7NET_API k7NetworkDataBase : public k7ElementBase {
public:
    // Each connection string holds at most this many characters; longer ones are refused.
    static constexpr int kMaxConnectText = 31;
    // The query time-out, in seconds, that ExecDirect sets on every statement until the host
    // sets another with SetStmtOption(SQL_ATTR_QUERY_TIMEOUT, seconds), which then stays (also
    // across ReConnect).
    static constexpr uint32_t kDefaultQueryTimeout = 1;

    k7NetworkDataBase();
    k7NetworkDataBase(const k7NetworkDataBase& other);
    k7NetworkDataBase& operator=(const k7NetworkDataBase& other);
    ~k7NetworkDataBase() override;

    K7_DECLARE_FACTORY(k7NetworkDataBase)

    int Connect(char* dataSource, char* user, char* password);
    int Disconnect();
    int ReConnect();
    int ExecDirect(char* sql);
    int FetchData();
    int GetData(short column, short cType, int32_t bufferLength, void* buffer);
    short ResultColCount();
    int32_t ResultRowCount();
    int Clean();
    int SetStmtOption(int attribute, unsigned int value);
    char* GetCurrentDate();
    void GetError(short handleType, void* handle, const char* tag);

    // The column the last GetData read: its whole length in bytes (for text without the
    // terminator, also when it was cut to the caller's buffer), kNullData for a NULL, kNoTotal
    // when the driver cannot tell; 0 before any GetData and after a failed one.
    static constexpr int64_t kNullData = -1;
    static constexpr int64_t kNoTotal = -4;
    int64_t getDataLength() const;

protected:
    // Opaque ODBC handles (SQLHENV, SQLHDBC, SQLHSTMT); null when not allocated.
    void* m_hEnv;
    void* m_hDbc;
    void* m_hStmt;
    char m_szDataSource[32];
    char m_szUser[32];
    char m_szPassword[32];
    char m_szCurrentDate[32];
    int32_t m_bCursorClosed;  // 1: no cursor needs closing before the next statement

private:
    int64_t m_nDataLength;     // what getDataLength reports
    uint32_t m_nQueryTimeout;  // seconds; set on every statement by ExecDirect

    int ReleaseStatement();
    int ReleaseConnection();
    int ReleaseEnvironment();
    void ReportRecord(const char* tag, int index, int count, const char* state, int nativeError,
                      char* message);
    void ReportCut(short column, int32_t bufferLength, int64_t length);
};
