/*
 * Turns error numbers and SQLSTATE strings into short English texts for logs and messages. Numbers
 * are looked up either in the library's own table or among the system's errno texts, depending on
 * the kind the caller passes; SQLSTATEs have a table of their own. Known values yield constant
 * texts, while unknown ones are composed into one buffer per thread. A composed text therefore
 * lasts until the same thread composes the next one, so a caller that keeps it must copy it.
 */
#include "k7Network/k7NetworkErrorText.h"

#include <cstdio>
#include <cstring>

#include "sys/os/k7sysFile.h"
#include "sys/inet/k7sysHttp.h"
#include "sys/inet/k7sysInternet.h"
#include "sys/os/k7sysTypes.h"

using namespace k7sys;

namespace {

struct CodeText {
    // Wide enough for the negative codes as well as unsigned 32-bit constants, so an entry keeps
    // its numeric value whichever type its constant has.
    long long code;
    const char* text;
};

// Every code the library sets, by numbering; the ODBC return codes share the library's space
// where they do not collide with it (SQL_SUCCESS_WITH_INFO 1 and SQL_STILL_EXECUTING 2 do).
constexpr CodeText kLibraryTexts[] = {
    {-6, "writing the local file failed"},
    {-5, "reading failed or read nothing for too long, and no restart was left"},
    {-4, "no data arrived for too long, and no restart was left"},
    {-2, "invalid ODBC handle"},
    {-1, "the ODBC call failed"},
    {ERROR_SUCCESS, "no error"},
    {ERROR_FILE_NOT_FOUND, "file not found"},
    {ERROR_PATH_NOT_FOUND, "path not found"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_INVALID_HANDLE, "invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_NO_MORE_FILES, "no more files"},
    {ERROR_WRITE_FAULT, "cannot write the file"},
    {ERROR_READ_FAULT, "cannot read the file"},
    {ERROR_HANDLE_EOF, "end of file"},
    {ERROR_NETNAME_DELETED, "the connection was closed"},
    {ERROR_FILE_EXISTS, "the file exists"},
    {ERROR_INVALID_PARAMETER, "invalid argument"},
    {99, "ODBC needs more data"},
    {100, "no more data"},
    {ERROR_DISK_FULL, "the disk is full"},
    {ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"},
    {ERROR_ALREADY_EXISTS, "it already exists"},
    {ERROR_FILENAME_EXCED_RANGE, "the name is too long"},
    {ERROR_FILE_TOO_LARGE, "the file is too large"},
    {WAIT_TIMEOUT, "timed out"},
    {ERROR_OPERATION_ABORTED, "the operation was aborted"},
    {ERROR_IO_PENDING, "the operation is still under way"},
    {WSAEINTR, "interrupted"},
    {WSAEBADF, "bad descriptor"},
    {WSAEACCES, "permission denied"},
    {WSAEFAULT, "bad address"},
    {WSAEINVAL, "invalid argument"},
    {WSAEMFILE, "too many open descriptors"},
    {WSAEWOULDBLOCK, "the operation would block"},
    {WSAEINPROGRESS, "an operation is in progress"},
    {WSAEALREADY, "an operation is already under way"},
    {WSAENOTSOCK, "not a socket (or a closed one)"},
    {WSAEDESTADDRREQ, "destination address required"},
    {WSAEMSGSIZE, "message too long"},
    {WSAEPROTOTYPE, "wrong protocol for the socket"},
    {WSAENOPROTOOPT, "bad protocol option"},
    {WSAEPROTONOSUPPORT, "protocol not supported"},
    {WSAEOPNOTSUPP, "operation not supported"},
    {WSAEAFNOSUPPORT, "address family not supported"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "address not available"},
    {WSAENETDOWN, "the network is down"},
    {WSAENETUNREACH, "the network is unreachable"},
    {WSAECONNABORTED, "the connection was aborted"},
    {WSAECONNRESET, "the connection was reset by the peer"},
    {WSAENOBUFS, "no buffer space"},
    {WSAEISCONN, "already connected"},
    {WSAENOTCONN, "not connected"},
    {WSAESHUTDOWN, "the socket was shut down"},
    {WSAETIMEDOUT, "the connection timed out"},
    {WSAECONNREFUSED, "the connection was refused"},
    {WSAEHOSTUNREACH, "the host is unreachable"},
    {WSAHOST_NOT_FOUND, "no address for the host name"},
    {WSATRY_AGAIN, "the name service did not answer; try again"},
    {ERROR_INTERNET_TIMEOUT, "the server did not answer in time"},
    {ERROR_INTERNET_EXTENDED_ERROR, "the server refused the request"},
    {ERROR_INTERNET_INTERNAL_ERROR, "internal error of the internet client"},
    {ERROR_INTERNET_INVALID_URL, "the URL is not valid"},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, "the URL's scheme is not supported"},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "the host name cannot be resolved"},
    {ERROR_INTERNET_INVALID_OPTION, "invalid option"},
    {ERROR_INTERNET_BAD_OPTION_LENGTH, "bad option length"},
    {ERROR_INTERNET_LOGIN_FAILURE, "the server refused the user name or password"},
    {ERROR_INTERNET_OPERATION_CANCELLED, "the operation was cancelled"},
    {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "wrong kind of handle"},
    {ERROR_INTERNET_INCORRECT_HANDLE_STATE, "the handle is not in the right state"},
    {ERROR_INTERNET_CANNOT_CONNECT, "the connection was refused or the server cannot be reached"},
    {ERROR_INTERNET_CONNECTION_ABORTED, "the connection was aborted"},
    {ERROR_INTERNET_CONNECTION_RESET, "the connection was reset by the server"},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "the server's certificate has expired or is not yet valid"},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID, "the server's certificate is for another name"},
    {ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, "a redirect from https to http was refused"},
    {ERROR_INTERNET_INVALID_CA, "the server's certificate is not trusted"},
    {ERROR_FTP_TRANSFER_IN_PROGRESS, "a transfer is in progress"},
    {ERROR_HTTP_HEADER_NOT_FOUND, "the header is not in the response"},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE, "the server's response is not valid"},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "the secure connection failed"},
};

// One row of the SQLSTATE table. The length of the state tells the two kinds of row apart, so a
// row with any length other than five or two would never be matched.
struct StateText {
    const char* state;  // a whole SQLSTATE, or a class of two characters
    const char* text;
};

// The lookup tries whole states before classes, so the two kinds need no order between them. A
// state needs its own row just where its text should say more than that of its class.
constexpr StateText kSqlStateTexts[] = {
    {"00000", "success"},
    {"01004", "string data, right-truncated"},
    {"08001", "cannot connect to the data source"},
    {"08003", "the connection does not exist"},
    {"08004", "the server rejected the connection"},
    {"08S01", "communication link failure"},
    {"22001", "string data, right-truncated"},
    {"22003", "numeric value out of range"},
    {"22012", "division by zero"},
    {"28000", "invalid user name or password"},
    {"42S01", "the table or view already exists"},
    {"42S02", "the table or view does not exist"},
    {"42S22", "the column does not exist"},
    {"HY000", "general driver error"},
    {"HY001", "memory allocation error"},
    {"HY008", "the operation was cancelled"},
    {"HY010", "function sequence error"},
    {"HYT00", "timeout expired"},
    {"HYT01", "connection timeout expired"},
    {"IM001", "the driver does not support this function"},
    {"IM002", "data source not found and no default driver"},
    {"01", "warning"},
    {"07", "dynamic SQL error"},
    {"08", "connection failure"},
    {"21", "cardinality violation"},
    {"22", "data exception"},
    {"23", "integrity constraint violation"},
    {"24", "invalid cursor state"},
    {"25", "invalid transaction state"},
    {"28", "invalid authorization"},
    {"40", "the transaction was rolled back"},
    {"42", "syntax error or access violation"},
    {"HY", "driver error"},
    {"IM", "driver manager error"},
};

// Shared by the lookups below for texts that are not constants. Being per thread, it needs no
// lock, but two composed texts cannot be held side by side: the second call overwrites what the
// first one returned.
thread_local char t_Text[64];

// The format must hold exactly one %s. The argument must not point into t_Text, because snprintf
// may not read from the buffer it writes. A result longer than 63 characters is cut and still ends
// in a null.
const char* Unknown(const char* format, const char* what) {
    std::snprintf(t_Text, sizeof(t_Text), format, what);
    return t_Text;
}

// Scans the table from the top, so the first of two rows with the same code wins. The int is
// widened for the comparison and keeps its sign: -1 finds the row for -1, while -3, which has no
// row, gives "unknown error -3".
const char* LibraryText(int code) {
    for (const CodeText& entry : kLibraryTexts)
        if (entry.code == code)
            return entry.text;
    // Room for the longest int, "-2147483648", which takes 11 characters and the null. Unknown
    // copies the digits into t_Text, so the returned pointer does not refer to this local array.
    char number[16];
    std::snprintf(number, sizeof(number), "%d", code);
    return Unknown("unknown error %s", number);
}

const char* SystemText(int err) {
    // Zero is no errno value; answering it here gives the same wording as the library table
    // instead of the C library's "Success".
    if (err == 0)
        return "no error";
    // A null name means that glibc does not know the number, negative ones included. Testing it
    // first keeps the wording for unknown numbers in this code's hands.
    if (!strerrorname_np(err)) {
        char number[16];
        std::snprintf(number, sizeof(number), "%d", err);
        return Unknown("unknown system error %s", number);
    }
    // The returned pointer has to be used, not t_Text, which this variant may leave untouched.
    return strerror_r(err, t_Text, sizeof(t_Text));  // glibc's: a constant text for a known errno
}

// Accepts exactly five digits or capital letters: "42S02" passes, while "42s02", "42" and null do
// not.
bool IsSqlState(const char* state) {
    if (!state || std::strlen(state) != 5)
        return false;
    // The explicit ranges do not depend on the locale, as isalnum would. The length test above
    // keeps every index inside the string.
    for (int i = 0; i < 5; ++i)
        if (!((state[i] >= '0' && state[i] <= '9') || (state[i] >= 'A' && state[i] <= 'Z')))
            return false;
    return true;
}

}  // namespace

// The kind decides because the number spaces overlap: 2 is "file not found" in the library's
// table, but ENOENT with the system's own wording as an errno. Every kind other than
// K7_CODE_SYSTEM is read as a library code.
const char* k7NetworkErrorText(int code, k7ErrorCodeKind kind) {
    return kind == K7_CODE_SYSTEM ? SystemText(code) : LibraryText(code);
}

// Looks for the whole state first, then for its class. "42S02" matches its own row; "42000" has
// none and falls back to "42", giving "syntax error or access violation"; "99999" matches neither
// and is reported as unknown.
const char* k7NetworkErrorText(const char* sqlState) {
    // Past this check the string is known to be non-null and five characters long, which both the
    // comparisons and the composed text rely on.
    if (!IsSqlState(sqlState))
        return "not an SQLSTATE";
    for (const StateText& entry : kSqlStateTexts)
        if (std::strcmp(entry.state, sqlState) == 0)
            return entry.text;
    // The length test keeps whole states out of this pass. Without it "08S02" would stop at the
    // row for "08001", which shares its first two characters, and be reported as "cannot connect
    // to the data source" instead of "connection failure".
    for (const StateText& entry : kSqlStateTexts)
        if (std::strlen(entry.state) == 2 && std::strncmp(entry.state, sqlState, 2) == 0)
            return entry.text;
    return Unknown("unknown SQLSTATE %s", sqlState);
}
