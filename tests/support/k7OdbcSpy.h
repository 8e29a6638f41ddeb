// A thin spy between the database class and the ODBC driver manager, for the database tests.
//
// k7OdbcSpy.cpp defines the ODBC entry points that k7NetworkDataBase calls; linked into a test
// program, they take the library's calls, note them and pass them on to the driver manager
// (dlsym(RTLD_NEXT)). The spy counts the handles allocated and not yet freed, notices any call
// that passes a handle after it was freed, and can make one chosen call fail without reaching
// the driver manager. One thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace k7odbcspy {

struct Call {
    std::string function;
    void* handle;        // the handle the call works on (the input handle for SQLAllocHandle)
    long attribute;      // SQLSetStmtAttr / SQLSetEnvAttr: the attribute; otherwise 0
    uintptr_t value;     // SQLSetStmtAttr / SQLSetEnvAttr: the integer value; otherwise 0
};

// Handles allocated through the spy and not freed yet (all kinds, or one handle type).
int LiveHandles();
int LiveHandles(short handleType);
// Calls that passed a handle that had been freed before (and not handed out again since).
int StaleUses();
std::vector<Call> Calls();
void ClearCalls();
// The next call of function (with handleType, for SQLFreeHandle; 0 for any) returns SQL_ERROR
// without reaching the driver manager.
void FailNext(const std::string& function, short handleType = 0);

}  // namespace k7odbcspy
