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
// (SQL_C_LONG, SQL_C_DOUBLE, SQL_C_CHAR, SQL_ATTR_QUERY_TIMEOUT, ... from <sqlext.h>).
#pragma once
#include "k7NetworkExport.h"

class K7NET_API k7NetworkDataBase : public k7ElementBase {
public:
    // Each connection string holds at most this many characters; longer ones are refused.
    static constexpr int kMaxConnectText = 31;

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
    int ReleaseStatement();
    int ReleaseConnection();
    int ReleaseEnvironment();
    void ReportRecord(const char* tag, int index, int count, const char* state, int nativeError,
                      char* message);
};
