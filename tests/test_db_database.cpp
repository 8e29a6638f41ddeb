// k7NetworkDataBase against real databases: one table of cases run on SQLite (through its ODBC
// driver) and on a PostgreSQL server that the program starts itself. After every case the ODBC
// spy must show no handle left allocated and no handle used after it was freed.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "k7DbBackends.h"
#include "k7Network/k7NetworkDataBase.h"
#include "k7OdbcSpy.h"
#include "k7TestSupport.h"

using k7dbtest::Backend;

namespace {

// Exposes the fields to the tests.
class Probe : public k7NetworkDataBase {
public:
    using k7NetworkDataBase::m_bCursorClosed;
    using k7NetworkDataBase::m_hDbc;
    using k7NetworkDataBase::m_hEnv;
    using k7NetworkDataBase::m_hStmt;
    using k7NetworkDataBase::m_szCurrentDate;
    using k7NetworkDataBase::m_szDataSource;
    using k7NetworkDataBase::m_szPassword;
    using k7NetworkDataBase::m_szUser;
};

char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Calls of one function in the spy's record.
int CountCalls(const std::string& function) {
    int n = 0;
    for (const auto& call : k7odbcspy::Calls())
        n += call.function == function;
    return n;
}

class DataBaseTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        m_Login = k7dbtest::LoginFor(GetParam());
        ASSERT_FALSE(m_Login.dataSource.empty()) << k7dbtest::PostgresServer::Get().Error();
        k7odbcspy::ClearCalls();
        db.emplace();
    }

    void TearDown() override {
        other.reset();
        db.reset();
        EXPECT_EQ(k7odbcspy::LiveHandles(), 0) << "ODBC handles left allocated";
        EXPECT_EQ(k7odbcspy::StaleUses(), 0) << "a freed ODBC handle reached ODBC again";
    }

    int Connect(Probe& target) {
        return target.Connect(Text(m_Login.dataSource), Text(m_Login.user), Text(m_Login.password));
    }
    int Connect() { return Connect(*db); }
    int Exec(const std::string& sql) { return db->ExecDirect(Text(sql)); }

    // Connects and makes the items table afresh (the cases may share one database) with two rows.
    void ConnectWithItems() {
        ASSERT_EQ(Connect(), 1);
        ASSERT_EQ(Exec("DROP TABLE IF EXISTS items"), 1);
        ASSERT_EQ(Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(64), "
                       "price DOUBLE PRECISION, note VARCHAR(64))"),
                  1);
        ASSERT_EQ(Exec("INSERT INTO items VALUES (1, 'sword', 12.5, NULL), (2, 'shield', 7.25, 'old')"),
                  1);
    }

    int IntColumn(short column) {
        int32_t value = -12345;
        EXPECT_EQ(db->GetData(column, SQL_C_SLONG, sizeof(value), &value), 1);
        return value;
    }

    std::string TextColumn(short column) {
        char buffer[128] = "";
        EXPECT_EQ(db->GetData(column, SQL_C_CHAR, sizeof(buffer), buffer), 1);
        return buffer;
    }

    // All rows of a one-column integer result.
    std::vector<int> IntRows(const std::string& sql) {
        std::vector<int> rows;
        EXPECT_EQ(Exec(sql), 1) << sql;
        while (db->FetchData() == 1)
            rows.push_back(IntColumn(1));
        return rows;
    }

    k7dbtest::Login m_Login;
    std::optional<Probe> db;
    std::optional<Probe> other;
    k7test::LogCapture m_Log;
};

// --- connecting ---------------------------------------------------------------------------------

TEST_P(DataBaseTest, ConnectAllocatesTheThreeHandlesAndKeepsTheStrings) {
    EXPECT_EQ(db->m_bCursorClosed, 1);
    ASSERT_EQ(Connect(), 1);
    EXPECT_NE(db->m_hEnv, nullptr);
    EXPECT_NE(db->m_hDbc, nullptr);
    EXPECT_NE(db->m_hStmt, nullptr);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 3);
    EXPECT_STREQ(db->m_szDataSource, m_Login.dataSource.c_str());
    EXPECT_STREQ(db->m_szUser, m_Login.user.c_str());
    EXPECT_STREQ(db->m_szPassword, m_Login.password.c_str());
    EXPECT_EQ(db->m_bCursorClosed, 1);
    // ODBC 3 is asked for, the value passed as the attribute itself.
    bool odbc3 = false;
    for (const auto& call : k7odbcspy::Calls())
        odbc3 |= call.function == "SQLSetEnvAttr" && call.attribute == SQL_ATTR_ODBC_VERSION &&
                 call.value == SQL_OV_ODBC3;
    EXPECT_TRUE(odbc3);
}

TEST_P(DataBaseTest, UnknownDataSourceFailsAtSQLConnectAndKeepsTheFirstHandles) {
    EXPECT_EQ(db->Connect(Text("k7_no_such_source"), Text("u"), Text("p")), 0);
    EXPECT_NE(db->m_hEnv, nullptr);
    EXPECT_NE(db->m_hDbc, nullptr);
    EXPECT_EQ(db->m_hStmt, nullptr);
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLConnect: record 1 of 1: SQLSTATE IM002"));
    // The half-made connection is released completely, and a good Connect works after it.
    EXPECT_EQ(db->Disconnect(), 1);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 0);
    EXPECT_EQ(Connect(), 1);
}

struct TooLong {
    const char* field;
    std::string dataSource, user, password;
};

// A string longer than its 31-character field is refused before anything is allocated, never
// cut: the cut data source name or password would be a valid one here.
TEST_P(DataBaseTest, ConnectRefusesStringsLongerThanTheirFields) {
    std::string longName = k7dbtest::LongSQLiteDataSource();
    ASSERT_EQ(longName.size(), 31u);
    ASSERT_EQ(std::strlen(k7dbtest::kPassword), 31u);
    const TooLong cases[] = {
        {"data source name", longName + "x", m_Login.user, m_Login.password},
        {"data source name", m_Login.dataSource + std::string(32, 'z'), m_Login.user, m_Login.password},
        {"user name", m_Login.dataSource, std::string(32, 'u'), m_Login.password},
        {"password", m_Login.dataSource, m_Login.user, m_Login.password + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        m_Log.Clear();
        EXPECT_EQ(db->Connect(Text(c.dataSource), Text(c.user), Text(c.password)), 0);
        EXPECT_EQ(db->m_hEnv, nullptr);
        EXPECT_EQ(k7odbcspy::LiveHandles(), 0);
        EXPECT_TRUE(m_Log.Contains(std::string("Connect: ") + c.field + " longer than 31 characters"));
        for (const auto& line : m_Log.Lines())
            EXPECT_EQ(line.find(k7dbtest::kPassword), std::string::npos) << line;
    }
    EXPECT_EQ(CountCalls("SQLAllocHandle"), 0);
    // Exactly 31 characters fit: the SQLite source's name, the PostgreSQL role's password.
    EXPECT_EQ(db->Connect(Text(longName), Text("u"), Text(k7dbtest::kPassword)), 1);
    EXPECT_EQ(Connect(), 1);
}

TEST_P(DataBaseTest, ConnectOverLiveHandlesReleasesThemFirst) {
    ASSERT_EQ(Connect(), 1);
    ASSERT_EQ(Connect(), 1);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 3);
    EXPECT_EQ(CountCalls("SQLFreeHandle"), 3);
    EXPECT_NE(db->m_hStmt, nullptr);
    EXPECT_EQ(Exec("SELECT 1"), 1);
}

// --- statements ---------------------------------------------------------------------------------

TEST_P(DataBaseTest, CreateInsertSelectUpdateDelete) {
    ConnectWithItems();
    EXPECT_EQ(db->ResultRowCount(), 2);
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));

    ASSERT_EQ(Exec("UPDATE items SET price = price * 2 WHERE id >= 1"), 1);
    EXPECT_EQ(db->ResultRowCount(), 2);
    ASSERT_EQ(Exec("SELECT price FROM items WHERE id = 2"), 1);
    ASSERT_EQ(db->FetchData(), 1);
    double price = 0;
    EXPECT_EQ(db->GetData(1, SQL_C_DOUBLE, sizeof(price), &price), 1);
    EXPECT_DOUBLE_EQ(price, 14.5);

    ASSERT_EQ(Exec("DELETE FROM items WHERE id = 1"), 1);
    EXPECT_EQ(db->ResultRowCount(), 1);
    EXPECT_EQ(IntRows("SELECT id FROM items"), (std::vector<int>{2}));
    ASSERT_EQ(Exec("DROP TABLE items"), 1);
    EXPECT_EQ(Exec("SELECT id FROM items"), 0);
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLExecDirect: record 1 of"));
}

TEST_P(DataBaseTest, FetchDataReturnsMinusOneAtTheEndAndOnFailure) {
    ConnectWithItems();
    ASSERT_EQ(Exec("SELECT id, name FROM items ORDER BY id"), 1);
    EXPECT_EQ(db->FetchData(), 1);
    EXPECT_EQ(db->FetchData(), 1);
    m_Log.Clear();
    EXPECT_EQ(db->FetchData(), -1);  // the end of the rows: no diagnostics, nothing logged
    EXPECT_TRUE(m_Log.Lines().empty());
    EXPECT_EQ(db->FetchData(), -1);
    // After the cursor is closed, a fetch is a failure: -1 again, now with the driver's reason.
    ASSERT_EQ(db->Clean(), 1);
    EXPECT_EQ(db->FetchData(), -1);
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLFetch: record 1 of 1: SQLSTATE HY010"));
}

TEST_P(DataBaseTest, GetDataConvertsIntoTheCallersCType) {
    ConnectWithItems();
    ASSERT_EQ(Exec("SELECT id, name, price, note FROM items ORDER BY id"), 1);
    ASSERT_EQ(db->FetchData(), 1);
    EXPECT_EQ(IntColumn(1), 1);
    double price = 0;
    EXPECT_EQ(db->GetData(3, SQL_C_DOUBLE, sizeof(price), &price), 1);
    EXPECT_DOUBLE_EQ(price, 12.5);
    // Text cut to the buffer is still a success: "swo" and the terminator (the cut is logged).
    char small[4];
    std::memset(small, '#', sizeof(small));
    m_Log.Clear();
    EXPECT_EQ(db->GetData(2, SQL_C_CHAR, sizeof(small), small), 1);
    EXPECT_STREQ(small, "swo");
    EXPECT_EQ(db->getDataLength(), 5);
    // A null column: 1, and an empty text.
    char note[16] = "untouched";
    m_Log.Clear();
    EXPECT_EQ(db->GetData(4, SQL_C_CHAR, sizeof(note), note), 1);
    EXPECT_STREQ(note, "");
    EXPECT_EQ(db->getDataLength(), k7NetworkDataBase::kNullData);
    EXPECT_TRUE(m_Log.Lines().empty());

    ASSERT_EQ(db->FetchData(), 1);
    EXPECT_EQ(TextColumn(2), "shield");
    EXPECT_EQ(TextColumn(4), "old");
    // A column that does not exist: -1 with the driver's diagnostics.
    EXPECT_EQ(db->GetData(9, SQL_C_CHAR, sizeof(note), note), -1);
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLGetData: record 1 of"));
}

// A NULL column read into a buffer that holds the previous row's value: the result stays 1, the
// buffer gets the empty value of the asked type (never the stale one) and getDataLength tells
// NULL. One case per C type.
TEST_P(DataBaseTest, NullColumnWritesAnEmptyValueOfTheAskedType) {
    ASSERT_EQ(Connect(), 1);
    ASSERT_EQ(Exec("DROP TABLE IF EXISTS nullable"), 1);
    ASSERT_EQ(Exec("CREATE TABLE nullable (id INTEGER PRIMARY KEY, t VARCHAR(64), i INTEGER, s SMALLINT, "
                   "b BIGINT, d DOUBLE PRECISION, f REAL)"),
              1);
    ASSERT_EQ(Exec("INSERT INTO nullable VALUES (1, 'shield', 777, 77, 7777777777, 1.5, 2.5), "
                   "(2, NULL, NULL, NULL, NULL, NULL, NULL)"),
              1);
    struct Case {
        const char* name;
        short column;
        short cType;
        size_t size;  // bytes of the value (the buffer is larger)
    };
    const Case cases[] = {
        {"SQL_C_CHAR", 2, SQL_C_CHAR, 1},          {"SQL_C_SLONG", 3, SQL_C_SLONG, sizeof(SQLINTEGER)},
        {"SQL_C_SSHORT", 4, SQL_C_SSHORT, sizeof(SQLSMALLINT)}, {"SQL_C_SBIGINT", 5, SQL_C_SBIGINT, sizeof(SQLBIGINT)},
        {"SQL_C_DOUBLE", 6, SQL_C_DOUBLE, sizeof(SQLDOUBLE)},   {"SQL_C_FLOAT", 7, SQL_C_FLOAT, sizeof(SQLREAL)},
        {"SQL_C_CHAR of a number", 3, SQL_C_CHAR, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Exec("SELECT * FROM nullable ORDER BY id"), 1);
        unsigned char buffer[64];
        std::memset(buffer, 0xA5, sizeof(buffer));
        ASSERT_EQ(db->FetchData(), 1);
        ASSERT_EQ(db->GetData(c.column, c.cType, sizeof(buffer), buffer), 1);
        EXPECT_GT(db->getDataLength(), 0);
        const std::string previous(reinterpret_cast<char*>(buffer), c.size);
        ASSERT_NE(previous, std::string(c.size, '\0'));
        ASSERT_EQ(db->FetchData(), 1);
        m_Log.Clear();
        EXPECT_EQ(db->GetData(c.column, c.cType, sizeof(buffer), buffer), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.size), std::string(c.size, '\0'))
            << "the previous row's value is left";
        EXPECT_EQ(db->getDataLength(), k7NetworkDataBase::kNullData);
        EXPECT_TRUE(m_Log.Lines().empty());
    }
}

// getDataLength gives the whole length of the last column read (before any cut); a text cut to
// the caller's buffer still returns 1 and is logged once, naming the column and both lengths.
TEST_P(DataBaseTest, GetDataTellsTheLengthAndLogsACut) {
    ASSERT_EQ(Connect(), 1);
    const std::string longText(100000, 'x');
    struct Case {
        const char* name;
        std::string sql;
        short cType;
        int32_t bufferLength;
        int64_t length;
        bool cut;
    };
    const Case cases[] = {
        {"short text", "SELECT 'sword'", SQL_C_CHAR, 128, 5, false},
        {"text that just fits", "SELECT 'abcdefghijklmno'", SQL_C_CHAR, 16, 15, false},
        {"text one byte too long", "SELECT 'abcdefghijklmnop'", SQL_C_CHAR, 16, 16, true},
        {"100,000 characters into 16 bytes", "SELECT '" + longText + "'", SQL_C_CHAR, 16, 100000, true},
        {"integer", "SELECT 42", SQL_C_SLONG, 0, sizeof(SQLINTEGER), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Exec(c.sql), 1);
        ASSERT_EQ(db->FetchData(), 1);
        std::vector<char> buffer(std::max<int32_t>(c.bufferLength, 8), '#');
        m_Log.Clear();
        EXPECT_EQ(db->GetData(1, c.cType, c.bufferLength, buffer.data()), 1);
        EXPECT_EQ(db->getDataLength(), c.length);
        if (c.cut) {
            EXPECT_EQ(std::string(buffer.data()), c.sql.substr(8, static_cast<size_t>(c.bufferLength - 1)));
            const std::string line = "[k7NetworkDataBase] GetData: column 1 cut to fit a buffer of " +
                                     std::to_string(c.bufferLength) + " bytes; the value has " +
                                     std::to_string(c.length) + " bytes";
            EXPECT_TRUE(m_Log.Contains(line)) << (m_Log.Lines().empty() ? "" : m_Log.Lines()[0]);
            EXPECT_EQ(m_Log.Lines().size(), 1u);
        } else {
            EXPECT_TRUE(m_Log.Lines().empty());
        }
    }
    // A failed read leaves no length of an earlier column behind.
    char buffer[8];
    EXPECT_EQ(db->GetData(9, SQL_C_CHAR, sizeof(buffer), buffer), -1);
    EXPECT_EQ(db->getDataLength(), 0);
}

TEST_P(DataBaseTest, ResultColCountAndRowCount) {
    ConnectWithItems();
    EXPECT_EQ(db->ResultColCount(), 0);  // no result set
    EXPECT_EQ(db->ResultRowCount(), 2);
    ASSERT_EQ(Exec("SELECT id, name, price FROM items"), 1);
    EXPECT_EQ(db->ResultColCount(), 3);
    ASSERT_EQ(Exec("INSERT INTO items VALUES (3, 'bow', 3.0, NULL)"), 1);
    EXPECT_EQ(db->ResultRowCount(), 1);
    ASSERT_EQ(Exec("UPDATE items SET note = 'x'"), 1);
    EXPECT_EQ(db->ResultRowCount(), 3);
}

TEST_P(DataBaseTest, TwoSelectsWithoutCleanCloseTheFirstCursor) {
    ConnectWithItems();
    ASSERT_EQ(Exec("SELECT id FROM items ORDER BY id"), 1);
    EXPECT_EQ(db->m_bCursorClosed, 0);
    ASSERT_EQ(db->FetchData(), 1);
    k7odbcspy::ClearCalls();
    ASSERT_EQ(Exec("SELECT name FROM items WHERE id = 2"), 1);
    EXPECT_EQ(db->m_bCursorClosed, 0);
    std::vector<std::string> order;
    for (const auto& call : k7odbcspy::Calls())
        if (call.function == "SQLCloseCursor" || call.function == "SQLExecDirect")
            order.push_back(call.function);
    EXPECT_EQ(order, (std::vector<std::string>{"SQLCloseCursor", "SQLExecDirect"}));
    ASSERT_EQ(db->FetchData(), 1);
    EXPECT_EQ(TextColumn(1), "shield");
    EXPECT_EQ(db->FetchData(), -1);
}

TEST_P(DataBaseTest, UpdateOrDeleteTouchingNoRowReturnsZeroAndKeepsTheFlag) {
    ConnectWithItems();
    ASSERT_EQ(db->Clean(), 1);
    ASSERT_EQ(db->m_bCursorClosed, 1);
    m_Log.Clear();
    EXPECT_EQ(Exec("UPDATE items SET price = 0 WHERE id = 99"), 0);  // SQL_NO_DATA under ODBC 3
    EXPECT_EQ(db->m_bCursorClosed, 1);
    EXPECT_EQ(db->ResultRowCount(), 0);
    EXPECT_EQ(Exec("DELETE FROM items WHERE id = 99"), 0);
    EXPECT_EQ(db->m_bCursorClosed, 1);
    EXPECT_TRUE(m_Log.Lines().empty());  // no diagnostics: not an error to log
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
}

TEST_P(DataBaseTest, CleanClosesTheCursor) {
    ConnectWithItems();
    ASSERT_EQ(Exec("SELECT id FROM items"), 1);
    EXPECT_EQ(db->Clean(), 1);
    EXPECT_EQ(db->m_bCursorClosed, 1);
    // Nothing left to close: 0, the flag stays.
    EXPECT_EQ(db->Clean(), 0);
    EXPECT_EQ(db->m_bCursorClosed, 1);
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLCloseCursor: record 1 of 1: SQLSTATE 24000"));
    // With the flag at 1 the next statement does not try to close again.
    k7odbcspy::ClearCalls();
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
    EXPECT_EQ(CountCalls("SQLCloseCursor"), 0);
}

// Every SQLExecDirect is preceded, since the one before, by setting the statement's query
// time-out to 1 second; a driver that keeps the attribute reads it back as 1.
TEST_P(DataBaseTest, QueryTimeoutOfOneSecondIsSetForEveryStatement) {
    ASSERT_EQ(Connect(), 1);
    k7odbcspy::ClearCalls();
    ConnectWithItems();  // connects again: the statements below run on the new handle
    ASSERT_EQ(Exec("SELECT id FROM items"), 1);
    ASSERT_EQ(Exec("SELECT name FROM items"), 1);
    EXPECT_EQ(Exec("UPDATE items SET note = 'x' WHERE id = 99"), 0);
    EXPECT_EQ(Exec("SELECT nonsense FROM nowhere"), 0);
    int statements = 0;
    bool timeoutSet = false;
    for (const auto& call : k7odbcspy::Calls()) {
        if (call.function == "SQLSetStmtAttr" && call.attribute == SQL_ATTR_QUERY_TIMEOUT &&
            call.handle == db->m_hStmt)
            timeoutSet = call.value == 1;
        if (call.function == "SQLExecDirect") {
            ++statements;
            EXPECT_TRUE(timeoutSet) << "statement " << statements;
            timeoutSet = false;
        }
    }
    EXPECT_EQ(statements, GetParam() == Backend::PostgreSQL ? 8 : 7) << "on PostgreSQL one more: the connection's ports";
    SQLULEN timeout = 99;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetStmtAttr(db->m_hStmt, SQL_ATTR_QUERY_TIMEOUT, &timeout, 0, nullptr)));
    if (GetParam() == Backend::PostgreSQL)
        EXPECT_EQ(timeout, 1u);
    else
        EXPECT_EQ(timeout, 0u);  // the SQLite driver accepts the attribute and keeps no time-out
}

// A query time-out the host set with SetStmtOption is the one every later statement runs with
// (also after ReConnect); 1 second stays the default. On PostgreSQL the time-out really ends a
// statement: a 1.5-second sleep fails under the default and runs under 5 seconds.
TEST_P(DataBaseTest, QueryTimeoutTheHostSetStays) {
    ASSERT_EQ(Connect(), 1);
    const bool enforced = GetParam() == Backend::PostgreSQL;
    const std::string sleep = enforced ? "SELECT pg_sleep(1.5)" : "SELECT 1";
    if (enforced) {
        m_Log.Clear();
        EXPECT_EQ(Exec(sleep), 0);  // the default of 1 second ends it
        EXPECT_TRUE(m_Log.Contains("SQLExecDirect: record 1 of"));
    }
    ASSERT_EQ(db->SetStmtOption(SQL_ATTR_QUERY_TIMEOUT, 5), 1);
    struct Step {
        const char* name;
        std::function<void()> before;
    };
    const Step steps[] = {
        {"next statement", [] {}},
        {"statement after that", [] {}},
        {"after ReConnect", [&] { ASSERT_EQ(db->ReConnect(), 1); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        k7odbcspy::ClearCalls();
        EXPECT_EQ(Exec(sleep), 1);
        uintptr_t timeout = 0;
        for (const auto& call : k7odbcspy::Calls())
            if (call.function == "SQLSetStmtAttr" && call.attribute == SQL_ATTR_QUERY_TIMEOUT)
                timeout = call.value;
        EXPECT_EQ(timeout, 5u);
    }
}

TEST_P(DataBaseTest, SetStmtOptionSetsAnIntegerAttribute) {
    ASSERT_EQ(Connect(), 1);
    EXPECT_EQ(db->SetStmtOption(SQL_ATTR_MAX_ROWS, 1), 1);
    SQLULEN maxRows = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetStmtAttr(db->m_hStmt, SQL_ATTR_MAX_ROWS, &maxRows, 0, nullptr)));
    EXPECT_EQ(maxRows, 1u);
    EXPECT_EQ(db->SetStmtOption(-4242, 1), 0);  // not an attribute
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SetStmtOption: record 1 of"));
}

// --- diagnostics --------------------------------------------------------------------------------

// The records go to the log with the tag and the time; the password never does, even when the
// driver echoes it (here as a column name in an error message).
TEST_P(DataBaseTest, GetErrorLogsTheRecordsWithTheTagAndNeverThePassword) {
    ConnectWithItems();
    m_Log.Clear();
    EXPECT_EQ(Exec(std::string("SELECT ") + k7dbtest::kPassword + " FROM items"), 0);
    ASSERT_FALSE(m_Log.Lines().empty());
    std::regex line(R"(\[k7NetworkDataBase\] SQLExecDirect: record 1 of \d+: SQLSTATE [0-9A-Z]{5}, )"
                    R"(native error -?\d+: .*\*\*\*\*.* \(at \d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}\))");
    EXPECT_TRUE(std::regex_match(m_Log.Lines()[0], line)) << m_Log.Lines()[0];
    for (const auto& l : m_Log.Lines())
        EXPECT_EQ(l.find(k7dbtest::kPassword), std::string::npos) << l;
    // GetError keeps the time of the failure.
    EXPECT_NE(m_Log.Lines()[0].find(std::string("(at ") + db->m_szCurrentDate + ")"), std::string::npos);
}

// --- releasing ----------------------------------------------------------------------------------

struct DisconnectCase {
    const char* name;
    const char* lastStatement;  // null: none
    bool clean;
};

// Whatever state the statement is in, Disconnect releases all three handles and clears the
// fields; a second Disconnect and the destructor find nothing left to free.
TEST_P(DataBaseTest, DisconnectReleasesEverythingInEveryCursorState) {
    const DisconnectCase cases[] = {
        {"no statement yet", nullptr, false},
        {"open cursor", "SELECT id FROM items", false},
        {"cursor closed by Clean", "SELECT id FROM items", true},
        {"insert, no result set", "INSERT INTO items VALUES (7, 'axe', 1.0, NULL)", false},
        {"insert failed (duplicate key)", "INSERT INTO items VALUES (7, 'axe', 1.0, NULL)", false},
        {"statement failed", "SELECT nothing FROM nowhere", false},
    };
    ConnectWithItems();
    ASSERT_EQ(db->Disconnect(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Connect(), 1);
        if (c.lastStatement)
            Exec(c.lastStatement);
        if (c.clean) {
            ASSERT_EQ(db->Clean(), 1);
        }
        EXPECT_EQ(db->Disconnect(), 1);
        EXPECT_EQ(db->m_hStmt, nullptr);
        EXPECT_EQ(db->m_hDbc, nullptr);
        EXPECT_EQ(db->m_hEnv, nullptr);
        EXPECT_EQ(k7odbcspy::LiveHandles(), 0);
        k7odbcspy::ClearCalls();
        EXPECT_EQ(db->Disconnect(), 1);
        EXPECT_TRUE(k7odbcspy::Calls().empty());
    }
}

// A failed release stops Disconnect with the rest still allocated; ReConnect releases the rest
// and connects again, and no handle is freed twice.
TEST_P(DataBaseTest, ReConnectAfterAFailedDisconnect) {
    struct Failure {
        const char* function;
        short handleType;
        bool statementLeft;
    };
    const Failure failures[] = {
        {"SQLFreeHandle", SQL_HANDLE_STMT, true},
        {"SQLDisconnect", 0, false},
        {"SQLFreeHandle", SQL_HANDLE_DBC, false},
        {"SQLFreeHandle", SQL_HANDLE_ENV, false},
    };
    ConnectWithItems();
    for (const auto& f : failures) {
        SCOPED_TRACE(std::string(f.function) + " " + std::to_string(f.handleType));
        k7odbcspy::FailNext(f.function, f.handleType);
        EXPECT_EQ(db->Disconnect(), 0);
        EXPECT_EQ(db->m_hStmt != nullptr, f.statementLeft);
        EXPECT_NE(db->m_hEnv, nullptr);
        EXPECT_EQ(db->ReConnect(), 1);
        EXPECT_EQ(k7odbcspy::LiveHandles(), 3);
        EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
    }
}

// A copy keeps the strings but none of the handles: it connects on its own, and releasing it
// leaves the source's connection working.
TEST_P(DataBaseTest, CopiesNeverShareOrFreeTheSourcesHandles) {
    ConnectWithItems();
    other.emplace(*db);
    EXPECT_EQ(other->m_hEnv, nullptr);
    EXPECT_EQ(other->m_hDbc, nullptr);
    EXPECT_EQ(other->m_hStmt, nullptr);
    EXPECT_STREQ(other->m_szDataSource, db->m_szDataSource);
    EXPECT_EQ(other->ReConnect(), 1);
    EXPECT_NE(other->m_hStmt, db->m_hStmt);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 6);
    other.reset();
    EXPECT_EQ(k7odbcspy::LiveHandles(), 3);
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));

    // Assignment releases the target's own connection and takes none of the source's.
    other.emplace();
    ASSERT_EQ(Connect(*other), 1);
    *other = *db;
    EXPECT_EQ(other->m_hStmt, nullptr);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 3);
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
}

// --- bounds, the last SQLSTATE, ReConnect -------------------------------------------------------

double SecondsSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The query bound (1 s by default) holds on every backend, whether or not its driver keeps
// SQL_ATTR_QUERY_TIMEOUT itself: a long query, and a write that waits for a lock another
// connection holds, end after about a second with the reason readable; the connection then
// still works. (SQLite's driver waits for a lock under the data source's Timeout, which no cancel
// shortens: the test's data source sets 300 ms, as the README asks for.)
TEST_P(DataBaseTest, QueryBoundHoldsOnALongQueryAndOnALock) {
    const bool sqlite = GetParam() == Backend::SQLite;
    ConnectWithItems();
    other.emplace();
    ASSERT_EQ(Connect(*other), 1);
    struct Case {
        const char* what;
        double atLeast;  // a long query runs until the bound; SQLite's lock wait ends at 2 x 300 ms
        std::function<void()> before;
        std::string sql;
        std::function<void()> after;
    } cases[] = {
        {"a long query", 0.9, [] {},
         sqlite ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
                  "SELECT count(*) FROM c"
                : "SELECT pg_sleep(10)",
         [] {}},
        {"a lock held by another connection", sqlite ? 0.5 : 0.9,
         [&] {
             ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(other->m_hDbc, SQL_ATTR_AUTOCOMMIT,
                                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
             ASSERT_EQ(other->ExecDirect(Text("UPDATE items SET note = 'held' WHERE id = 1")), 1);
         },
         "UPDATE items SET note = 'waited' WHERE id = 1",
         [&] { EXPECT_TRUE(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, other->m_hDbc, SQL_ROLLBACK))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(Exec(c.sql), 0);
        double seconds = SecondsSince(begin);
        std::printf("%s, %s: ExecDirect ended after %.2f s, SQLSTATE %s\n", k7dbtest::BackendName(GetParam()),
                    c.what, seconds, db->GetLastSqlState());
        EXPECT_LT(seconds, 1.6);
        EXPECT_GE(seconds, c.atLeast);
        EXPECT_STRNE(db->GetLastSqlState(), "");
        c.after();
        EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2})) << "still usable";
    }
}

// The SQLSTATE of the last failed statement, without reading the log; a statement that succeeds
// clears it.
TEST_P(DataBaseTest, LastSqlStateOfAFailedStatement) {
    ConnectWithItems();
    EXPECT_STREQ(db->GetLastSqlState(), "");
    EXPECT_EQ(Exec("SELEC id FROM items"), 0);
    EXPECT_STREQ(db->GetLastSqlState(), GetParam() == Backend::PostgreSQL ? "42601" : "HY000");
    EXPECT_EQ(Exec("INSERT INTO items VALUES (1, 'again', 1.0, NULL)"), 0);
    EXPECT_STREQ(db->GetLastSqlState(), GetParam() == Backend::PostgreSQL ? "23505" : "HY000");
    EXPECT_EQ(Exec("SELECT id FROM items"), 1);
    EXPECT_STREQ(db->GetLastSqlState(), "");
}

// ReConnect gives a fresh statement: the cursor of the statement before it is not closed again
// (which ODBC answers with SQLSTATE 24000, a false error in the log).
TEST_P(DataBaseTest, ReConnectLeavesNoCursorToClose) {
    ConnectWithItems();
    ASSERT_EQ(Exec("SELECT id FROM items"), 1);
    ASSERT_EQ(db->ReConnect(), 1);
    m_Log.Clear();
    k7odbcspy::ClearCalls();
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
    EXPECT_EQ(CountCalls("SQLCloseCursor"), 0);
    EXPECT_FALSE(m_Log.Contains("SQLCloseCursor")) << m_Log.Lines().front();
}

// --- prepared statements -------------------------------------------------------------------------

// A player's name made to end the statement and delete every row is stored as text when it is a
// bound value: the table keeps its rows and the name reads back byte for byte.
TEST_P(DataBaseTest, PreparedStatementStoresAnInjectionAttemptAsText) {
    ConnectWithItems();
    const char* crafted = "x'); DELETE FROM items; --";
    ASSERT_EQ(db->Prepare("INSERT INTO items (id, name, price, note) VALUES (?, ?, ?, ?)"), 1);
    ASSERT_EQ(db->BindInteger(1, 3), 1);
    ASSERT_EQ(db->BindText(2, crafted), 1);
    ASSERT_EQ(db->BindDouble(3, 0.125), 1);
    ASSERT_EQ(db->BindText(4, nullptr), 1);  // SQL NULL
    ASSERT_EQ(db->Execute(), 1) << db->GetLastSqlState();
    EXPECT_EQ(db->ResultRowCount(), 1);
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2, 3}));

    ASSERT_EQ(db->Prepare("SELECT name, price, note FROM items WHERE name = ?"), 1);
    ASSERT_EQ(db->BindText(1, crafted), 1);
    ASSERT_EQ(db->Execute(), 1);
    ASSERT_EQ(db->FetchData(), 1);
    EXPECT_EQ(TextColumn(1), crafted);
    double price = 0;
    EXPECT_EQ(db->GetData(2, SQL_C_DOUBLE, sizeof(price), &price), 1);
    EXPECT_EQ(price, 0.125);
    EXPECT_EQ(TextColumn(3), "");
    EXPECT_EQ(db->getDataLength(), k7NetworkDataBase::kNullData);
    EXPECT_EQ(db->FetchData(), -1);
}

// One preparation, executed again with new values (the bound copies, not the caller's variables);
// integers past 32 bits and binary values with zero bytes travel whole.
TEST_P(DataBaseTest, PreparedStatementRunsAgainWithNewValuesOfEveryType) {
    ConnectWithItems();
    const bool postgres = GetParam() == Backend::PostgreSQL;
    ASSERT_EQ(Exec("DROP TABLE IF EXISTS blobs"), 1);
    ASSERT_EQ(Exec(postgres ? "CREATE TABLE blobs (id BIGINT, data BYTEA)" : "CREATE TABLE blobs (id BIGINT, data BLOB)"), 1);
    ASSERT_EQ(db->Prepare("INSERT INTO blobs (id, data) VALUES (?, ?)"), 1);
    const std::string payloads[] = {std::string("\0\x01\xff\0zero bytes\0", 15), "", std::string(3000, '\x7f')};
    int64_t id = 5000000000LL;
    for (const std::string& payload : payloads) {
        ASSERT_EQ(db->BindInteger(1, id), 1);
        ASSERT_EQ(db->BindBinary(2, payload.data(), static_cast<int32_t>(payload.size())), 1);
        ++id;  // the value was copied: changing the variable changes nothing bound
        ASSERT_EQ(db->Execute(), 1) << db->GetLastSqlState();
    }
    ASSERT_EQ(db->Prepare("SELECT data FROM blobs WHERE id = ?"), 1);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(db->BindInteger(1, 5000000000LL + static_cast<int64_t>(i)), 1);
        ASSERT_EQ(db->Execute(), 1);
        ASSERT_EQ(db->FetchData(), 1);
        std::string buffer(4096, '?');
        EXPECT_EQ(db->GetData(1, SQL_C_BINARY, static_cast<int32_t>(buffer.size()), buffer.data()), 1);
        EXPECT_EQ(db->getDataLength(), static_cast<int64_t>(payloads[i].size()));
        EXPECT_EQ(buffer.substr(0, payloads[i].size()), payloads[i]);
    }
}

// What cannot run is refused with a reason: no prepared statement, a parameter left unbound, a
// parameter number out of range, text that is no SQL; ExecDirect drops the prepared statement.
TEST_P(DataBaseTest, PreparedStatementRefusals) {
    ConnectWithItems();
    EXPECT_EQ(db->Execute(), 0) << "nothing prepared";
    // Not SQL: refused by Prepare or, where the driver prepares lazily, by Execute.
    if (db->Prepare("SELEC name FROM items WHERE id = ?") == 1) {
        ASSERT_EQ(db->BindInteger(1, 1), 1);
        EXPECT_EQ(db->Execute(), 0);
    }
    EXPECT_STRNE(db->GetLastSqlState(), "");
    ASSERT_EQ(db->Prepare("SELECT name FROM items WHERE id = ? AND price > ?"), 1);
    EXPECT_EQ(db->BindInteger(0, 1), 0);
    EXPECT_EQ(db->BindInteger(1001, 1), 0);
    ASSERT_EQ(db->BindDouble(2, 1.0), 1);
    EXPECT_EQ(db->Execute(), 0) << "parameter 1 is not bound";
    ASSERT_EQ(db->BindInteger(1, 1), 1);
    ASSERT_EQ(db->Execute(), 1);
    ASSERT_EQ(db->FetchData(), 1);
    EXPECT_EQ(TextColumn(1), "sword");
    ASSERT_EQ(Exec("SELECT 1"), 1);
    EXPECT_EQ(db->Execute(), 0) << "ExecDirect dropped the prepared statement";
}

INSTANTIATE_TEST_SUITE_P(Backends, DataBaseTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const auto& info) { return std::string(k7dbtest::BackendName(info.param)); });

// --- the PostgreSQL server: passwords and a server that goes away --------------------------------

using DataBaseServerTest = DataBaseTest;

TEST_P(DataBaseServerTest, WrongPasswordFails) {
    std::string wrong = "k7_wrong_password_42";
    EXPECT_EQ(db->Connect(Text(m_Login.dataSource), Text(m_Login.user), Text(wrong)), 0);
    EXPECT_EQ(db->m_hStmt, nullptr);
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLConnect: record 1 of"));
    EXPECT_TRUE(m_Log.Contains("password authentication failed"));
    for (const auto& line : m_Log.Lines())
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    // The same object connects with the right password.
    EXPECT_EQ(Connect(), 1);
}

TEST_P(DataBaseServerTest, ReConnectAfterTheServerWentAwayAndCameBack) {
    auto& server = k7dbtest::PostgresServer::Get();
    ConnectWithItems();
    server.Stop();
    ASSERT_FALSE(server.Running());

    EXPECT_EQ(Exec("SELECT id FROM items"), 0);
    m_Log.Clear();
    EXPECT_EQ(db->ReConnect(), 0);  // nothing to reach: fails at SQLConnect
    EXPECT_TRUE(m_Log.Contains("[k7NetworkDataBase] SQLConnect: record 1 of"));
    EXPECT_EQ(db->m_hStmt, nullptr);
    EXPECT_EQ(Exec("SELECT id FROM items"), 0);
    EXPECT_EQ(db->ReConnect(), 0);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 2);

    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_EQ(db->ReConnect(), 1);
    EXPECT_EQ(k7odbcspy::LiveHandles(), 3);
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
}

// A server that keeps the connection open and answers nothing (stopped): the statement still ends
// within the query bound and a grace second, and ReConnect works once the server answers again.
TEST_P(DataBaseServerTest, QueryBoundHoldsAgainstAStoppedServer) {
    auto& server = k7dbtest::PostgresServer::Get();
    ConnectWithItems();
    server.Pause();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Exec("SELECT id FROM items"), 0);
    double seconds = SecondsSince(begin);
    server.Resume();
    std::printf("PostgreSQL stopped: ExecDirect ended after %.2f s, SQLSTATE %s\n", seconds, db->GetLastSqlState());
    EXPECT_LT(seconds, 2.6);
    EXPECT_STRNE(db->GetLastSqlState(), "");
    ASSERT_EQ(db->ReConnect(), 1);
    EXPECT_EQ(IntRows("SELECT id FROM items ORDER BY id"), (std::vector<int>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Server, DataBaseServerTest, ::testing::Values(Backend::PostgreSQL),
                         [](const auto& info) { return std::string(k7dbtest::BackendName(info.param)); });

// --- the login bound ---------------------------------------------------------------------------

// A server that takes the connection and never answers: Connect ends after the login bound.
TEST(DataBaseLogin, SilentServerEndsWithinTheLoginBound) {
    k7dbtest::Login login = k7dbtest::SilentPostgresLogin();
    k7dbtest::SilentServer silent;
    ASSERT_TRUE(silent.Ok());
    Probe db;
    EXPECT_EQ(db.getLoginTimeout(), k7NetworkDataBase::kDefaultLoginTimeout);
    db.setLoginTimeout(2);  // libpq waits at least 2 s
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(db.Connect(Text(login.dataSource), Text(login.user), Text(login.password)), 0);
    double seconds = SecondsSince(begin);
    std::printf("PostgreSQL login to a silent server: %.2f s, SQLSTATE %s\n", seconds, db.GetLastSqlState());
    EXPECT_LT(seconds, 2.6);
    EXPECT_STRNE(db.GetLastSqlState(), "");
}

// --- without a connection -----------------------------------------------------------------------

TEST(DataBaseUnconnected, EveryOperationFailsWithoutReachingADriver) {
    k7dbtest::OdbcDirectory();  // the test's own ODBC configuration, before any ODBC call
    k7test::LogCapture log;
    {
        Probe db;
        char buffer[8];
        EXPECT_EQ(db.ExecDirect(Text("SELECT 1")), 0);
        EXPECT_EQ(db.FetchData(), -1);
        EXPECT_EQ(db.GetData(1, SQL_C_CHAR, sizeof(buffer), buffer), -1);
        EXPECT_EQ(db.ResultColCount(), -1);
        EXPECT_EQ(db.ResultRowCount(), -1);
        EXPECT_EQ(db.Clean(), 0);
        EXPECT_EQ(db.SetStmtOption(SQL_ATTR_QUERY_TIMEOUT, 1), 0);
        EXPECT_EQ(db.m_bCursorClosed, 1);
        EXPECT_EQ(db.Disconnect(), 1);  // nothing allocated: nothing to release
        EXPECT_EQ(db.ReConnect(), 0);  // no data source was ever given
    }
    EXPECT_TRUE(log.Contains("[k7NetworkDataBase] SQLExecDirect: no handle (not connected)"));
    EXPECT_TRUE(log.Contains("[k7NetworkDataBase] SQLFetch: no handle (not connected)"));
    EXPECT_EQ(k7odbcspy::LiveHandles(), 0);
    EXPECT_EQ(k7odbcspy::StaleUses(), 0);
}

TEST(DataBaseFactory, MakesObjectsThroughTheMetadata) {
    k7NetworkDataBase* db = k7NetworkDataBase::_NewObject();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->GetRefCount(), 1);
    EXPECT_EQ(db->GetMeta(), k7NetworkDataBase::GetClassMeta());
    db->Release();
}

// --- the date text ------------------------------------------------------------------------------

std::time_t RealtimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

std::string LocalTimeText(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Local date and time as plain decimal numbers without leading zeros, in the same field on
// every call. The zone is set so that local time differs from UTC.
TEST(DataBaseDate, GetCurrentDateFormatsTheLocalTime) {
    const char* oldZone = std::getenv("TZ");
    std::string saved = oldZone ? oldZone : "";
    ::setenv("TZ", "KST-9", 1);
    ::tzset();
    Probe db;
    std::regex format(R"(\d{4}-[1-9]\d?-[1-9]\d? (0|[1-9]\d?):(0|[1-9]\d?):(0|[1-9]\d?))");
    // The class reads the clock between the two readings here, so its second is one of theirs.
    // Both come from CLOCK_REALTIME, as the class's does: time() may lag it near a second's turn.
    const std::string before = LocalTimeText(RealtimeSeconds());
    char* result = db.GetCurrentDate();
    const std::string after = LocalTimeText(RealtimeSeconds());
    EXPECT_EQ(result, db.m_szCurrentDate);
    const std::string got = result;
    EXPECT_TRUE(got == before || got == after) << got << " is neither " << before << " nor " << after;
    EXPECT_TRUE(std::regex_match(got, format)) << got;
    if (oldZone)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
