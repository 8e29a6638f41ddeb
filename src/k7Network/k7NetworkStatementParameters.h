// k7NetworkStatementParameters: the values bound to the parameters ("?") of a prepared statement,
// kept by the statement's owner until it executes (ODBC reads them through pointers during
// SQLExecute). Each value is a copy, so the caller's variable may change once it is bound.
// Owned by one k7NetworkDataBase; one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class k7NetworkStatementParameters {
public:
    // One parameter's value, as ODBC reads it.
    struct Value {
        short cType = 0;    // SQL_C_ type of the buffer
        short sqlType = 0;  // SQL_ type of the parameter
        std::string bytes;  // the value (a text without its terminator)
        int64_t indicator = 0;  // its length in bytes
        bool set = false;
    };

    // Sets parameter number (from 1); false for a number below 1 or above kMaxParameters.
    bool Set(int number, short cType, short sqlType, const void* data, size_t length);
    void Clear() { m_Values.clear(); }
    // The parameters from 1 on; a gap (a parameter never set) has set false.
    std::vector<Value>& Values() { return m_Values; }

    static constexpr int kMaxParameters = 1000;

private:
    std::vector<Value> m_Values;
};
