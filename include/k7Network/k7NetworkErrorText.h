// Short English texts for the codes the library reports, for a host's messages and logs.
//
// The library reports failures as numbers in the classic Windows spaces, and beside them the
// system's errno and ODBC's SQLSTATEs:
//   - socket errors, 10004 to 10065 (WSAE*; e.g. 10048 address in use, 10061 refused):
//     k7Net::GetLastError after a socket call; 11001 and 11002 after a host name's lookup
//     (no address for the name, the name service failed for now);
//   - internet errors, 12001 to 12157 (e.g. 12029 cannot connect, 12152 invalid response):
//     k7Net::GetLastError after an FTP call, k7NetworkHTTP::GetLastErrorCode;
//   - file and wait errors, 2 to 997 (ERROR_*; e.g. 2 file not found, 995 aborted);
//   - a download's file error, -4 to -6 (k7NetworkHTTP::GetFileError);
//   - ODBC return codes -2, -1, 99 and 100;
//   - the system's errno behind a socket error (k7Net::GetLastSystemError): pass K7_CODE_SYSTEM;
//   - SQLSTATEs of the database's diagnostics ("08001", "42S02", ...): the text overload.
// A code the library does not know gets a text too ("unknown error 12345").
//
// Threads: callable from any thread. A known code's text is a constant; any other text stays
// valid until the calling thread's next call of k7NetworkErrorText.
#pragma once
#include "k7NetworkExport.h"

// Which numbering a code belongs to: the library's (Windows-style) or the system's errno.
enum k7ErrorCodeKind { K7_CODE_LIBRARY = 0, K7_CODE_SYSTEM = 1 };

// The text for a code, e.g. k7NetworkErrorText(k7Net::GetLastError()) or
// k7NetworkErrorText(k7Net::GetLastSystemError(), K7_CODE_SYSTEM). Never null.
K7NET_API const char* k7NetworkErrorText(int code, k7ErrorCodeKind kind = K7_CODE_LIBRARY);

// The text for an ODBC SQLSTATE (five characters); a state outside the table is described by its
// class ("08xxx": a connection failure). Never null, also for a null or malformed state.
K7NET_API const char* k7NetworkErrorText(const char* sqlState);
