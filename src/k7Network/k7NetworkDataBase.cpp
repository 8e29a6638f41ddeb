#include "k7Network/k7NetworkDataBase.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <climits>
#include <cstring>

#include "k7Base/k7Error.h"
#include "k7Base/k7String.h"
#include "k7NetworkStatementParameters.h"
#include "k7NetworkStatementWatch.h"
// Before the ODBC headers: <sqltypes.h> defines BOOL as a macro, which the platform layer's
// typedef must not meet.
#include "sys/os/k7sysClock.h"

#include <sql.h>
#include <sqlext.h>

static_assert(sizeof(SQLHENV) == sizeof(void*) && sizeof(SQLHDBC) == sizeof(void*) &&
                  sizeof(SQLHSTMT) == sizeof(void*),
              "the header keeps ODBC handles as void*");

namespace {

constexpr int kMaxDiagRecords = 11;
constexpr int kDiagMessageSize = 512;
constexpr SQLINTEGER kIntegerAttributeLength = 4;  // ignored by ODBC for integer attributes
constexpr char kPasswordMask[] = "****";

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

SQLCHAR* Text(char* s) { return reinterpret_cast<SQLCHAR*>(s); }

const char* OrEmpty(const char* s) { return s ? s : ""; }

// Copies text (at most kMaxConnectText characters, checked by the caller) into a 32-character
// field; the text may be the field itself, as in ReConnect.
void KeepText(char* field, const char* text) {
    std::memmove(field, text, std::strlen(text) + 1);
}

// True when the first diagnostic record of the handle carries the given SQLSTATE.
bool FirstStateIs(SQLSMALLINT handleType, SQLHANDLE handle, const char* expected) {
    SQLCHAR state[6] = {0};
    SQLINTEGER nativeError = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(handleType, handle, 1, state, &nativeError, nullptr, 0, &length);
    return Succeeded(rc) && std::strcmp(reinterpret_cast<char*>(state), expected) == 0;
}

// True when some diagnostic record of the handle carries the given SQLSTATE.
bool AnyStateIs(SQLSMALLINT handleType, SQLHANDLE handle, const char* expected) {
    for (SQLSMALLINT n = 1; n <= kMaxDiagRecords; ++n) {
        SQLCHAR state[6] = {0};
        SQLINTEGER nativeError = 0;
        SQLSMALLINT length = 0;
        if (!Succeeded(SQLGetDiagRec(handleType, handle, n, state, &nativeError, nullptr, 0, &length)))
            return false;
        if (std::strcmp(reinterpret_cast<char*>(state), expected) == 0)
            return true;
    }
    return false;
}

// Bytes of a value of a C type of fixed size (the driver writes them whatever the buffer
// length); 0 for the types of variable length (text, binary) and SQL_C_DEFAULT.
std::size_t FixedSizeOf(SQLSMALLINT cType) {
    switch (cType) {
        case SQL_C_BIT:
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT: return 1;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
        case SQL_C_USHORT: return sizeof(SQLSMALLINT);
        case SQL_C_LONG:
        case SQL_C_SLONG:
        case SQL_C_ULONG: return sizeof(SQLINTEGER);
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT: return sizeof(SQLBIGINT);
        case SQL_C_FLOAT: return sizeof(SQLREAL);
        case SQL_C_DOUBLE: return sizeof(SQLDOUBLE);
        case SQL_C_DATE:
        case SQL_C_TYPE_DATE: return sizeof(SQL_DATE_STRUCT);
        case SQL_C_TIME:
        case SQL_C_TYPE_TIME: return sizeof(SQL_TIME_STRUCT);
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
        case SQL_C_NUMERIC: return sizeof(SQL_NUMERIC_STRUCT);
        case SQL_C_GUID: return sizeof(SQLGUID);
        default: return 0;
    }
}

// The value a NULL column reads as (ODBC itself leaves the buffer as it was): zero of a type of
// fixed size, an empty text for the character types, zero bytes over the buffer otherwise.
void WriteEmptyValue(SQLSMALLINT cType, SQLLEN bufferLength, void* buffer) {
    if (!buffer)
        return;
    const std::size_t fixed = FixedSizeOf(cType);
    if (fixed > 0) {
        std::memset(buffer, 0, fixed);
        return;
    }
    if (bufferLength <= 0)
        return;
    std::size_t terminator = 0;
    if (cType == SQL_C_CHAR)
        terminator = 1;
    else if (cType == SQL_C_WCHAR)
        terminator = sizeof(SQLWCHAR);
    const std::size_t room = static_cast<std::size_t>(bufferLength);
    std::memset(buffer, 0, terminator > 0 ? std::min(terminator, room) : room);
}

// Copies text into out (size bytes) with every occurrence of secret replaced by a mask, so that
// a driver that echoes the password cannot put it into the log. The result may be cut.
void MaskSecret(const char* text, const char* secret, char* out, std::size_t size) {
    std::size_t secretLength = std::strlen(secret);
    std::size_t n = 0;
    while (*text && n + 1 < size) {
        if (secretLength && std::strncmp(text, secret, secretLength) == 0) {
            for (const char* m = kPasswordMask; *m && n + 1 < size; ++m)
                out[n++] = *m;
            text += secretLength;
        } else {
            out[n++] = *text++;
        }
    }
    out[n] = '\0';
}

// Puts a driver message on one line: line breaks become blanks, trailing blanks go.
void OneLine(char* text) {
    for (char* p = text; *p; ++p)
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    for (std::size_t n = std::strlen(text); n > 0 && text[n - 1] == ' '; --n)
        text[n - 1] = '\0';
}

}  // namespace

#define K7DB_LOG_AS(kind, ...)                                                    \
    do {                                                                          \
        k7Error::SetEnv(__FILE__, __LINE__, __func__, K7LOG_ERROR, kind);         \
        k7Error::Log(__VA_ARGS__);                                                \
    } while (0)
#define K7DB_LOG(...) K7DB_LOG_AS(K7LOG_KIND_ERROR, __VA_ARGS__)

k7NetworkDataBase::k7NetworkDataBase()
    : m_hEnv(nullptr), m_hDbc(nullptr), m_hStmt(nullptr), m_bCursorClosed(1), m_nDataLength(0),
      m_nQueryTimeout(kDefaultQueryTimeout), m_nLoginTimeout(kDefaultLoginTimeout), m_szLastSqlState{},
      m_nDriverSocket(-1), m_nDriverSocketInode(0) {
    m_szDataSource[0] = '\0';
    m_szUser[0] = '\0';
    m_szPassword[0] = '\0';
    m_szCurrentDate[0] = '\0';
}

// A copy keeps the connection strings and the query time-out but starts without handles: the
// source's handles stay owned by the source alone, and the copy may connect on its own with
// ReConnect.
k7NetworkDataBase::k7NetworkDataBase(const k7NetworkDataBase& other)
    : k7ElementBase(other), m_hEnv(nullptr), m_hDbc(nullptr), m_hStmt(nullptr), m_bCursorClosed(1),
      m_nDataLength(0), m_nQueryTimeout(other.m_nQueryTimeout), m_nLoginTimeout(other.m_nLoginTimeout),
      m_szLastSqlState{}, m_nDriverSocket(-1), m_nDriverSocketInode(0) {
    std::memcpy(m_szDataSource, other.m_szDataSource, sizeof(m_szDataSource));
    std::memcpy(m_szUser, other.m_szUser, sizeof(m_szUser));
    std::memcpy(m_szPassword, other.m_szPassword, sizeof(m_szPassword));
    std::memcpy(m_szCurrentDate, other.m_szCurrentDate, sizeof(m_szCurrentDate));
}

// Assignment releases this object's own connection first, then copies as the copy constructor.
k7NetworkDataBase& k7NetworkDataBase::operator=(const k7NetworkDataBase& other) {
    if (this == &other)
        return *this;
    k7ElementBase::operator=(other);
    Disconnect();
    std::memcpy(m_szDataSource, other.m_szDataSource, sizeof(m_szDataSource));
    std::memcpy(m_szUser, other.m_szUser, sizeof(m_szUser));
    std::memcpy(m_szPassword, other.m_szPassword, sizeof(m_szPassword));
    std::memcpy(m_szCurrentDate, other.m_szCurrentDate, sizeof(m_szCurrentDate));
    m_nQueryTimeout = other.m_nQueryTimeout;
    m_nLoginTimeout = other.m_nLoginTimeout;
    if (!m_hStmt)
        m_bCursorClosed = 1;
    return *this;
}

k7NetworkDataBase::~k7NetworkDataBase() {
    Disconnect();
    explicit_bzero(m_szPassword, sizeof(m_szPassword));  // not left in freed memory
}

int k7NetworkDataBase::Connect(char* dataSource, char* user, char* password) {
    const char* texts[3] = {OrEmpty(dataSource), OrEmpty(user), OrEmpty(password)};
    const char* names[3] = {"data source name", "user name", "password"};
    // A longer string is refused rather than cut: a cut name or password could reach another
    // data source or account. The value itself is not logged.
    for (int i = 0; i < 3; ++i) {
        if (std::strlen(texts[i]) > static_cast<std::size_t>(kMaxConnectText)) {
            K7DB_LOG("[k7NetworkDataBase] Connect: %s longer than %d characters, refused", names[i],
                     kMaxConnectText);
            return 0;
        }
    }
    // Handles still allocated (a failed Connect or Disconnect before) are released first; new
    // handles are never stacked over live ones.
    if ((m_hEnv || m_hDbc || m_hStmt) && !Disconnect())
        return 0;

    KeepText(m_szDataSource, texts[0]);
    KeepText(m_szUser, texts[1]);
    KeepText(m_szPassword, texts[2]);
    m_szLastSqlState[0] = '\0';

    SQLHANDLE handle = SQL_NULL_HANDLE;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
        GetError(SQL_HANDLE_ENV, m_hEnv, "SQLAllocHandle:m_hEnv");
        return 0;
    }
    m_hEnv = handle;
    if (!Succeeded(SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)),
                                 SQL_IS_INTEGER))) {
        GetError(SQL_HANDLE_ENV, m_hEnv, "SQLSetEnvAttr");
        return 0;
    }
    // A failed allocation leaves the new handle null: its diagnostics are on the parent handle.
    handle = SQL_NULL_HANDLE;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, m_hEnv, &handle))) {
        GetError(SQL_HANDLE_ENV, m_hEnv, "SQLAllocHandle:m_hDbc");
        return 0;
    }
    m_hDbc = handle;
    // The driver bounds the login (psqlODBC hands it to libpq as its connect_timeout); a driver
    // that knows no such bound refuses the attribute, which changes nothing.
    if (m_nLoginTimeout > 0)
        SQLSetConnectAttr(m_hDbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(m_nLoginTimeout)), SQL_IS_UINTEGER);
    if (!Succeeded(SQLConnect(m_hDbc, Text(m_szDataSource), SQL_NTS, Text(m_szUser), SQL_NTS,
                              Text(m_szPassword), SQL_NTS))) {
        GetError(SQL_HANDLE_DBC, m_hDbc, "SQLConnect");
        return 0;
    }
    handle = SQL_NULL_HANDLE;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &handle))) {
        GetError(SQL_HANDLE_DBC, m_hDbc, "SQLAllocHandle:m_hStmt");
        return 0;
    }
    m_hStmt = handle;
    m_bCursorClosed = 1;  // a new statement has no cursor to close
    SetUpBounds();
    return 1;
}

// A PostgreSQL connection's socket is what the watch cuts when the server goes silent; the
// statements of other drivers are cancelled.
void k7NetworkDataBase::SetUpBounds() {
    SQLCHAR dbms[64] = {0};
    SQLSMALLINT length = 0;
    if (Succeeded(SQLGetInfo(m_hDbc, SQL_DBMS_NAME, dbms, sizeof dbms, &length)) &&
        std::strcmp(reinterpret_cast<char*>(dbms), "PostgreSQL") == 0)
        FindDriverSocket();
}

// A PostgreSQL server tells the ports of the connection as it sees it, which name the one socket
// of this process that is the connection's: the socket the watch cuts when the server goes
// silent. Other drivers keep none (the watch cancels their statements instead).
void k7NetworkDataBase::FindDriverSocket() {
    m_nDriverSocket = -1;
    m_nDriverSocketInode = 0;
    char sql[] = "SELECT inet_client_port(), inet_server_port()";
    SQLINTEGER ports[2] = {-1, -1};
    SQLLEN indicator = 0;
    SetStmtOption(SQL_ATTR_QUERY_TIMEOUT, m_nQueryTimeout);
    if (Succeeded(SQLExecDirect(m_hStmt, Text(sql), SQL_NTS)) && Succeeded(SQLFetch(m_hStmt))) {
        for (SQLUSMALLINT column = 1; column <= 2; ++column)
            if (!Succeeded(SQLGetData(m_hStmt, column, SQL_C_SLONG, &ports[column - 1], 0, &indicator)) ||
                indicator == SQL_NULL_DATA)  // a local (Unix) socket has no ports
                ports[column - 1] = -1;
    }
    SQLFreeStmt(m_hStmt, SQL_CLOSE);
    if (ports[0] <= 0 || ports[1] <= 0)
        return;
    k7NetworkDriverSocket socket = k7NetworkStatementWatch::FindSocket(ports[0], ports[1]);
    m_nDriverSocket = socket.fd;
    m_nDriverSocketInode = socket.inode;
}

// A statement begins: the SQLSTATE of an earlier failure no longer applies.
void k7NetworkDataBase::BeginStatement() { m_szLastSqlState[0] = '\0'; }

// Arms the watch that holds the query bound on the running statement (Disarm it after the call).
uint64_t k7NetworkDataBase::WatchStatement() {
    k7NetworkDriverSocket socket;
    socket.fd = m_nDriverSocket;
    socket.inode = m_nDriverSocketInode;
    return k7NetworkStatementWatch::Get().Arm(m_hStmt, socket, m_nQueryTimeout * 1000u);
}

// Releases what is allocated, statement first; each field is cleared once its handle is freed,
// and a step whose handle is already gone is skipped. A failing release stops here (result 0)
// and leaves the rest allocated for the next Disconnect.
int k7NetworkDataBase::Disconnect() {
    if (!ReleaseStatement() || !ReleaseConnection() || !ReleaseEnvironment())
        return 0;
    return 1;
}

int k7NetworkDataBase::ReleaseStatement() {
    if (!m_hStmt)
        return 1;
    // The cursor is closed only when one may be open; a failed close does not keep the statement
    // alive, since freeing the statement closes its cursor too.
    if (!m_bCursorClosed && !Succeeded(SQLCloseCursor(m_hStmt)))
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLCloseCursor");
    if (!Succeeded(SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt))) {
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLFreeHandle:m_hStmt");
        return 0;
    }
    m_hStmt = nullptr;
    m_bCursorClosed = 1;
    m_bPrepared = 0;
    return 1;
}

int k7NetworkDataBase::ReleaseConnection() {
    if (!m_hDbc)
        return 1;
    // A connection that never connected (Connect failed at SQLConnect) answers 08003.
    if (!Succeeded(SQLDisconnect(m_hDbc)) && !FirstStateIs(SQL_HANDLE_DBC, m_hDbc, "08003")) {
        GetError(SQL_HANDLE_DBC, m_hDbc, "SQLDisconnect");
        return 0;
    }
    if (!Succeeded(SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc))) {
        GetError(SQL_HANDLE_DBC, m_hDbc, "SQLFreeHandle:m_hDbc");
        return 0;
    }
    m_hDbc = nullptr;
    m_nDriverSocket = -1;
    m_nDriverSocketInode = 0;
    return 1;
}

int k7NetworkDataBase::ReleaseEnvironment() {
    if (!m_hEnv)
        return 1;
    if (!Succeeded(SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv))) {
        GetError(SQL_HANDLE_ENV, m_hEnv, "SQLFreeHandle:m_hEnv");
        return 0;
    }
    m_hEnv = nullptr;
    return 1;
}

int k7NetworkDataBase::ReConnect() {
    Disconnect();
    return Connect(m_szDataSource, m_szUser, m_szPassword);
}

// A failed close is logged and passed over: the statement that follows decides the result.
void k7NetworkDataBase::CloseOpenCursor() {
    if (m_bCursorClosed)
        return;
    if (Succeeded(SQLCloseCursor(m_hStmt)))
        m_bCursorClosed = 1;
    else
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLCloseCursor");
}

int k7NetworkDataBase::ExecDirect(char* sql) {
    if (!m_hStmt) {  // not connected: one report instead of one per call
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLExecDirect");
        return 0;
    }
    CloseOpenCursor();
    m_bPrepared = 0;
    BeginStatement();
    return RunStatement("SQLExecDirect",
                        [](void* stmt, char* text) { return SQLExecDirect(stmt, Text(text), SQL_NTS); }, sql);
}

// Runs the statement (run(m_hStmt, sql)) under the query bound; on success a cursor may be open.
int k7NetworkDataBase::RunStatement(const char* tag, short (*run)(void*, char*), char* sql) {
    SetStmtOption(SQL_ATTR_QUERY_TIMEOUT, m_nQueryTimeout);  // on failure GetError has run; go on
    const uint64_t watch = WatchStatement();
    const SQLRETURN rc = run(m_hStmt, sql);
    k7NetworkStatementWatch::Get().Disarm(watch);
    if (!Succeeded(rc)) {
        GetError(SQL_HANDLE_STMT, m_hStmt, tag);
        return 0;
    }
    m_bCursorClosed = 0;
    return 1;
}

int k7NetworkDataBase::Prepare(const char* sql) {
    m_bPrepared = 0;
    if (m_pParameters)
        m_pParameters->Clear();
    if (!m_hStmt || !sql) {
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLPrepare");
        return 0;
    }
    CloseOpenCursor();
    BeginStatement();
    SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS);
    if (!Succeeded(SQLPrepare(m_hStmt, Text(const_cast<char*>(sql)), SQL_NTS))) {
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLPrepare");
        return 0;
    }
    m_bPrepared = 1;
    return 1;
}

int k7NetworkDataBase::Bind(short number, short cType, short sqlType, const void* data, int64_t length) {
    if (!m_pParameters)
        m_pParameters = std::make_unique<k7NetworkStatementParameters>();
    if (length < 0 || !m_pParameters->Set(number, cType, sqlType, data, static_cast<size_t>(length))) {
        K7DB_LOG("[k7NetworkDataBase] Bind: parameter %d refused (numbers run from 1 to %d)", number,
                 k7NetworkStatementParameters::kMaxParameters);
        return 0;
    }
    if (!data)  // SQL NULL
        m_pParameters->Values()[static_cast<size_t>(number) - 1].indicator = SQL_NULL_DATA;
    return 1;
}

int k7NetworkDataBase::BindInteger(short number, int64_t value) {
    return Bind(number, SQL_C_SBIGINT, SQL_BIGINT, &value, sizeof value);
}

int k7NetworkDataBase::BindDouble(short number, double value) {
    return Bind(number, SQL_C_DOUBLE, SQL_DOUBLE, &value, sizeof value);
}

int k7NetworkDataBase::BindText(short number, const char* text) {
    return Bind(number, SQL_C_CHAR, SQL_VARCHAR, text, text ? static_cast<int64_t>(std::strlen(text)) : 0);
}

int k7NetworkDataBase::BindBinary(short number, const void* data, int32_t length) {
    return Bind(number, SQL_C_BINARY, SQL_VARBINARY, data, data ? length : 0);
}

// Every parameter is bound again right before it runs, to the copies this object keeps: ODBC
// reads them during SQLExecute, and the caller's values may have changed since.
int k7NetworkDataBase::Execute() {
    if (!m_hStmt || !m_bPrepared) {
        K7DB_LOG("[k7NetworkDataBase] Execute: no prepared statement");
        return 0;
    }
    CloseOpenCursor();
    BeginStatement();
    SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS);
    if (!m_pParameters)
        m_pParameters = std::make_unique<k7NetworkStatementParameters>();
    SQLUSMALLINT number = 0;
    for (auto& value : m_pParameters->Values()) {
        ++number;
        if (!value.set) {
            K7DB_LOG("[k7NetworkDataBase] Execute: parameter %d is not bound", static_cast<int>(number));
            return 0;
        }
        SQLLEN* indicator = reinterpret_cast<SQLLEN*>(&value.indicator);
        const SQLULEN size = value.bytes.empty() ? 1 : value.bytes.size();
        if (!Succeeded(SQLBindParameter(m_hStmt, number, SQL_PARAM_INPUT, value.cType, value.sqlType, size, 0,
                                        value.bytes.data(), static_cast<SQLLEN>(value.bytes.size()), indicator))) {
            GetError(SQL_HANDLE_STMT, m_hStmt, "SQLBindParameter");
            return 0;
        }
    }
    return RunStatement("SQLExecute", [](void* stmt, char*) { return SQLExecute(stmt); }, nullptr);
}

int k7NetworkDataBase::FetchData() {
    if (Succeeded(SQLFetch(m_hStmt)))
        return 1;
    GetError(SQL_HANDLE_STMT, m_hStmt, "SQLFetch");
    return -1;
}

// A NULL column and a value cut to the buffer both keep the result 1: the NULL reads as the empty
// value of cType, the cut is logged, and getDataLength tells either.
int k7NetworkDataBase::GetData(short column, short cType, int32_t bufferLength, void* buffer) {
    SQLLEN indicator = 0;
    m_nDataLength = 0;
    const SQLRETURN rc =
        SQLGetData(m_hStmt, static_cast<SQLUSMALLINT>(column), cType, buffer, bufferLength, &indicator);
    if (!Succeeded(rc)) {
        GetError(SQL_HANDLE_STMT, m_hStmt, "SQLGetData");
        return -1;
    }
    m_nDataLength = indicator;
    if (indicator == SQL_NULL_DATA)
        WriteEmptyValue(cType, bufferLength, buffer);
    else if (rc == SQL_SUCCESS_WITH_INFO && AnyStateIs(SQL_HANDLE_STMT, m_hStmt, "01004"))
        ReportCut(column, bufferLength, indicator);
    return 1;
}

void k7NetworkDataBase::ReportCut(short column, int32_t bufferLength, int64_t length) {
    if (length == SQL_NO_TOTAL)
        K7DB_LOG_AS(K7LOG_KIND_WARNING,
                    "[k7NetworkDataBase] GetData: column %d cut to fit a buffer of %d bytes; the value's length is "
                    "unknown",
                    column, bufferLength);
    else
        K7DB_LOG_AS(K7LOG_KIND_WARNING,
                    "[k7NetworkDataBase] GetData: column %d cut to fit a buffer of %d bytes; the value has %lld bytes",
                    column, bufferLength, static_cast<long long>(length));
}

int64_t k7NetworkDataBase::getDataLength() const { return m_nDataLength; }

short k7NetworkDataBase::ResultColCount() {
    SQLSMALLINT count = 0;
    if (Succeeded(SQLNumResultCols(m_hStmt, &count)))
        return count;
    GetError(SQL_HANDLE_STMT, m_hStmt, "SQLNumResultCols");
    return -1;
}

int32_t k7NetworkDataBase::ResultRowCount() {
    SQLLEN count = 0;
    if (Succeeded(SQLRowCount(m_hStmt, &count)))
        return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);  // 32-bit result: clamp
    GetError(SQL_HANDLE_STMT, m_hStmt, "SQLRowCount");
    return -1;
}

int k7NetworkDataBase::Clean() {
    if (Succeeded(SQLCloseCursor(m_hStmt))) {
        m_bCursorClosed = 1;
        return 1;
    }
    GetError(SQL_HANDLE_STMT, m_hStmt, "SQLCloseCursor");
    return 0;
}

// A query time-out set here is the one every later ExecDirect sets again.
int k7NetworkDataBase::SetStmtOption(int attribute, unsigned int value) {
    if (Succeeded(SQLSetStmtAttr(m_hStmt, attribute,
                                 reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(value)),
                                 kIntegerAttributeLength))) {
        if (attribute == SQL_ATTR_QUERY_TIMEOUT)
            m_nQueryTimeout = value;
        return 1;
    }
    GetError(SQL_HANDLE_STMT, m_hStmt, "SetStmtOption");
    return 0;
}

char* k7NetworkDataBase::GetCurrentDate() {
    k7sys::SYSTEMTIME now;
    k7sys::GetLocalTime(&now);
    k7String::Format(m_szCurrentDate, sizeof(m_szCurrentDate), "%d-%d-%d %d:%d:%d", now.wYear,
                     now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return m_szCurrentDate;
}

// Gathers up to 11 diagnostic records of the handle and logs each with the tag of the failed
// call and the time of the failure. A failure without records (SQL_NO_DATA: the end of the rows,
// an UPDATE that changed nothing) logs nothing.
void k7NetworkDataBase::GetError(short handleType, void* handle, const char* tag) {
    GetCurrentDate();
    tag = OrEmpty(tag);
    if (!handle) {
        K7DB_LOG("[k7NetworkDataBase] %s: no handle (not connected)", tag);
        return;
    }
    SQLINTEGER number = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagField(handleType, handle, 0, SQL_DIAG_NUMBER, &number, 0, &length);
    for (SQLSMALLINT n = 1; n <= kMaxDiagRecords; ++n) {
        SQLCHAR state[6] = {0};
        SQLINTEGER nativeError = 0;
        SQLCHAR message[kDiagMessageSize] = {0};
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, n, state, &nativeError, message,
                                     kDiagMessageSize, &length);
        if (!Succeeded(rc))  // SQL_NO_DATA after the last record
            break;
        if (n == 1)
            k7String::NCopy(m_szLastSqlState, reinterpret_cast<char*>(state), sizeof(m_szLastSqlState));
        ReportRecord(tag, n, number, reinterpret_cast<char*>(state), nativeError,
                     reinterpret_cast<char*>(message));
    }
}

void k7NetworkDataBase::ReportRecord(const char* tag, int index, int count, const char* state,
                                     int nativeError, char* message) {
    OneLine(message);
    char masked[kDiagMessageSize];
    MaskSecret(message, m_szPassword, masked, sizeof(masked));
    K7DB_LOG("[k7NetworkDataBase] %s: record %d of %d: SQLSTATE %s, native error %d: %s (at %s)", tag,
             index, count, state, nativeError, masked, m_szCurrentDate);
}
