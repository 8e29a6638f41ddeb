// db_query: connects to an ODBC data source, runs one SQL text and prints the result as an
// aligned table (column names as the driver reports them), or the driver's diagnostics.
//
//   K7_DB_PASSWORD=secret db_query DATA_SOURCE USER "SELECT id, name FROM items"
//
// The password comes from the environment so that it never shows in the process list.
// The data source is one of the ODBC configuration (odbc.ini; ODBCINI/ODBCSYSINI choose the files).
// Exit status: 0 when the statement ran, 1 when the connection or the statement failed (the
// driver's diagnostics are printed), 2 for a bad command line.
#include <sqlext.h>  // SQL_C_CHAR, and SQLColAttribute for the column names

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "k7Base/k7Error.h"
#include "k7CommandLine.h"
#include "k7Network/k7NetworkDataBase.h"

namespace {

// The library's class plus the one thing this tool needs beyond it: the column names.
class QueryTool : public k7NetworkDataBase {
public:
    std::string ColumnName(short column) {
        char name[256] = "";
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLColAttribute(m_hStmt, static_cast<SQLUSMALLINT>(column), SQL_DESC_NAME,
                                           name, sizeof(name), &length, nullptr)))
            return "?";
        return name;
    }
};

// The diagnostics the library logs go to standard error, one line each.
void PrintDiagnostic(K7LOG_TYPE, const char*, int, const char*, const char* message) {
    std::fprintf(stderr, "db_query: %s\n", message);
}

using Row = std::vector<std::string>;

void PrintTable(const Row& header, const std::vector<Row>& rows) {
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const auto& row : rows)
            width[c] = std::max(width[c], row[c].size());
    }
    auto printRow = [&](const Row& row) {
        for (size_t c = 0; c < row.size(); ++c)  // the last column is not padded
            std::printf("%s%-*s", c ? " | " : "", c + 1 < row.size() ? static_cast<int>(width[c]) : 0,
                        row[c].c_str());
        std::printf("\n");
    };
    printRow(header);
    for (size_t c = 0; c < width.size(); ++c)
        std::printf("%s%s", c ? "-+-" : "", std::string(width[c], '-').c_str());
    std::printf("\n");
    for (const auto& row : rows)
        printRow(row);
    std::printf("(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
    const char* args[3] = {};
    k7cli::CommandLine commandLine("db_query",
                                   "Connects to an ODBC data source, runs one SQL statement and prints the rows it\n"
                                   "returns. The password comes from the environment (K7_DB_PASSWORD), so that it\n"
                                   "never shows in the process list.\n",
                                   "exit status: 0 when the statement ran, 1 when the connection or the statement\n"
                                   "failed (the driver's diagnostics are printed), 2 for a bad command line.\n");
    commandLine.Positional("DATA_SOURCE", &args[0], "ODBC data source name (from odbc.ini)");
    commandLine.Positional("USER", &args[1], "user name; \"\" for none");
    commandLine.Positional("SQL", &args[2], "one SQL statement, quoted");
    commandLine.ParseOrExit(argc, argv);
    k7Error::SetSink(&PrintDiagnostic);
    const char* password = std::getenv("K7_DB_PASSWORD");
    std::string pass = password ? password : "";

    QueryTool db;
    if (!db.Connect(const_cast<char*>(args[0]), const_cast<char*>(args[1]), pass.data())) {
        std::fprintf(stderr, "db_query: cannot connect to %s (the driver's diagnostics are above)\n", args[0]);
        return 1;
    }
    if (!db.ExecDirect(const_cast<char*>(args[2]))) {
        std::fprintf(stderr, "db_query: the statement failed (or changed no row)\n");
        return 1;
    }
    short columns = db.ResultColCount();
    if (columns <= 0) {  // no result set: say how many rows changed
        std::printf("OK, %d row(s) affected\n", static_cast<int>(db.ResultRowCount()));
        return 0;
    }
    Row header;
    for (short c = 1; c <= columns; ++c)
        header.push_back(db.ColumnName(c));
    std::vector<Row> rows;
    while (db.FetchData() == 1) {
        Row row;
        for (short c = 1; c <= columns; ++c) {
            char value[1024] = "";  // a null column stays empty
            db.GetData(c, SQL_C_CHAR, sizeof(value), value);
            row.push_back(value);
        }
        rows.push_back(std::move(row));
    }
    PrintTable(header, rows);
    return 0;
}
