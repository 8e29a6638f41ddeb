/*
 * Stands in for ODBC entry points and keeps one process-wide record of handles and calls. Each
 * entry point looks up the real function, passes its handle to Note, and returns SQL_ERROR if a
 * failure was armed; otherwise it forwards the call. Allocating, freeing and disconnecting also
 * update the record, but only after the driver manager reports success. The diagnostic functions
 * are noted and forwarded regardless.
 */
#include "k7OdbcSpy.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <map>
#include <set>

namespace k7odbcspy {
namespace {

// The parent is the input handle of the allocation, null for an environment; these links form the
// tree that ForgetChildren walks.
struct Handle {
    short type;
    void* parent;
};

// An address is in live or in freed, not in both: Forget moves it one way and a new allocation
// moves it back. An empty failFunction means that no failure is armed.
struct State {
    std::map<void*, Handle> live;
    std::set<void*> freed;
    std::vector<Call> calls;
    int staleUses = 0;
    std::string failFunction;
    short failType = 0;
};

State& Spy() {
    static State state;
    return state;
}

// Notes the call; true when it must fail (an injected failure).
bool Note(const char* function, void* handle, long attribute = 0, uintptr_t value = 0,
          short handleType = 0) {
    State& s = Spy();
    s.calls.push_back(Call{function, handle, attribute, value});
    // Null is left out because allocating an environment passes no input handle.
    if (handle && s.freed.count(handle))
        ++s.staleUses;
    // The call is already logged, so an injected failure still appears in Calls. Armed for
    // SQLFreeHandle with SQL_HANDLE_STMT, freeing a connection passes and leaves the failure
    // armed; the next statement freed fails and disarms it. Functions that pass no type match only
    // when failType is 0.
    if (!s.failFunction.empty() && s.failFunction == function &&
        (s.failType == 0 || s.failType == handleType)) {
        s.failFunction.clear();
        return true;
    }
    return false;
}

void Forget(void* handle) {
    State& s = Spy();
    s.live.erase(handle);
    s.freed.insert(handle);
}

// Disconnecting frees the statements of the connection, freeing a connection or environment
// its children: they are gone too.
void ForgetChildren(void* parent) {
    // Children are collected first because Forget erases from the map being walked. For an
    // environment with one connection and two statements, the recursion forgets the statements,
    // then the connection.
    std::vector<void*> children;
    for (auto& [handle, info] : Spy().live)
        if (info.parent == parent)
            children.push_back(handle);
    for (void* child : children) {
        ForgetChildren(child);
        Forget(child);
    }
}

template <class F>
F Next(const char* name) {
    // RTLD_NEXT searches the libraries after this program; a plain lookup by name could find the
    // spy's own function and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

int LiveHandles() { return static_cast<int>(Spy().live.size()); }

int LiveHandles(short handleType) {
    int n = 0;
    for (auto& entry : Spy().live)
        n += entry.second.type == handleType;
    return n;
}

int StaleUses() { return Spy().staleUses; }
std::vector<Call> Calls() { return Spy().calls; }
// Clears the log only; the handle records and the stale count carry on, so a test compares
// StaleUses with an earlier reading.
void ClearCalls() { Spy().calls.clear(); }

// Holds one failure at a time: a second call replaces one that has not fired yet.
void FailNext(const std::string& function, short handleType) {
    Spy().failFunction = function;
    Spy().failType = handleType;
}

}  // namespace k7odbcspy

using k7odbcspy::Note;

// The program is built with hidden visibility: these must be seen by the library.
#define K7_SPY_API __attribute__((visibility("default")))
// The static makes the lookup happen once per function, and decltype takes the signature from the
// ODBC headers.
#define K7_SPY_NEXT(name) static auto real = k7odbcspy::Next<decltype(&::name)>(#name)

extern "C" {

K7_SPY_API SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    K7_SPY_NEXT(SQLAllocHandle);
    if (Note("SQLAllocHandle", input, 0, 0, type))
        return SQL_ERROR;
    SQLRETURN rc = real(type, input, output);
    if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && output && *output) {
        k7odbcspy::Spy().live[*output] = k7odbcspy::Handle{type, input};
        // The driver manager may hand out an address again; left in freed, the new handle would
        // count as stale on its first use.
        k7odbcspy::Spy().freed.erase(*output);
    }
    return rc;
}

K7_SPY_API SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    K7_SPY_NEXT(SQLFreeHandle);
    if (Note("SQLFreeHandle", handle, 0, 0, type))
        return SQL_ERROR;
    SQLRETURN rc = real(type, handle);
    // A failed free, injected or real, leaves the handle counted as live.
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        k7odbcspy::ForgetChildren(handle);
        k7odbcspy::Forget(handle);
    }
    return rc;
}

K7_SPY_API SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
    K7_SPY_NEXT(SQLSetEnvAttr);
    // Integer attributes travel inside the pointer argument, so the pointer's own value is what
    // gets logged.
    if (Note("SQLSetEnvAttr", env, attribute, reinterpret_cast<uintptr_t>(value)))
        return SQL_ERROR;
    return real(env, attribute, value, length);
}

K7_SPY_API SQLRETURN SQL_API SQLConnect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* user,
                             SQLSMALLINT userLength, SQLCHAR* password, SQLSMALLINT passwordLength) {
    K7_SPY_NEXT(SQLConnect);
    // Only the handle is noted, so user and password stay out of the log.
    if (Note("SQLConnect", dbc))
        return SQL_ERROR;
    return real(dbc, dsn, dsnLength, user, userLength, password, passwordLength);
}

K7_SPY_API SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) {
    K7_SPY_NEXT(SQLDisconnect);
    if (Note("SQLDisconnect", dbc))
        return SQL_ERROR;
    SQLRETURN rc = real(dbc);
    // The connection itself stays live and still has to be freed. Its statements do not: freeing
    // one after this adds to staleUses.
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
        k7odbcspy::ForgetChildren(dbc);
    return rc;
}

K7_SPY_API SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT stmt) {
    K7_SPY_NEXT(SQLCloseCursor);
    if (Note("SQLCloseCursor", stmt))
        return SQL_ERROR;
    return real(stmt);
}

K7_SPY_API SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
    K7_SPY_NEXT(SQLSetStmtAttr);
    if (Note("SQLSetStmtAttr", stmt, attribute, reinterpret_cast<uintptr_t>(value)))
        return SQL_ERROR;
    return real(stmt, attribute, value, length);
}

K7_SPY_API SQLRETURN SQL_API SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
    K7_SPY_NEXT(SQLExecDirect);
    if (Note("SQLExecDirect", stmt))
        return SQL_ERROR;
    return real(stmt, text, length);
}

K7_SPY_API SQLRETURN SQL_API SQLFetch(SQLHSTMT stmt) {
    K7_SPY_NEXT(SQLFetch);
    // An injected failure gives SQL_ERROR, not the SQL_NO_DATA that ends a result set, and the
    // driver manager holds no diagnostic record for it.
    if (Note("SQLFetch", stmt))
        return SQL_ERROR;
    return real(stmt);
}

K7_SPY_API SQLRETURN SQL_API SQLGetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER buffer,
                             SQLLEN bufferLength, SQLLEN* indicator) {
    K7_SPY_NEXT(SQLGetData);
    // On an injected failure the buffer and indicator keep whatever the caller had in them.
    if (Note("SQLGetData", stmt))
        return SQL_ERROR;
    return real(stmt, column, cType, buffer, bufferLength, indicator);
}

K7_SPY_API SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) {
    K7_SPY_NEXT(SQLNumResultCols);
    if (Note("SQLNumResultCols", stmt))
        return SQL_ERROR;
    return real(stmt, count);
}

K7_SPY_API SQLRETURN SQL_API SQLRowCount(SQLHSTMT stmt, SQLLEN* count) {
    K7_SPY_NEXT(SQLRowCount);
    if (Note("SQLRowCount", stmt))
        return SQL_ERROR;
    return real(stmt, count);
}

K7_SPY_API SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                  SQLSMALLINT field, SQLPOINTER info, SQLSMALLINT infoLength,
                                  SQLSMALLINT* length) {
    K7_SPY_NEXT(SQLGetDiagField);
    Note("SQLGetDiagField", handle);  // diagnostics are never made to fail
    return real(type, handle, record, field, info, infoLength, length);
}

K7_SPY_API SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                SQLINTEGER* nativeError, SQLCHAR* message, SQLSMALLINT messageLength,
                                SQLSMALLINT* length) {
    K7_SPY_NEXT(SQLGetDiagRec);
    Note("SQLGetDiagRec", handle);
    return real(type, handle, record, state, nativeError, message, messageLength, length);
}

}  // extern "C"
