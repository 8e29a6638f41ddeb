// The internet client calls (the WinINet subset the HTTP and FTP classes use), on libcurl.
//
// Handles form a tree: a session (InternetOpenA) → a connection (InternetConnectA, HTTP or FTP)
// → requests and files (HttpOpenRequestA, FtpOpenFileA, FtpFindFirstFileA), or a session → an
// URL request (InternetOpenUrlA). Every handle is an InternetObject; InternetReadFile,
// InternetWriteFile and InternetQueryDataAvailable dispatch to the handle's own kind, so each
// protocol lives in its own file (k7sysHttp.cpp, k7sysFtp.cpp). A handle is used by one thread
// at a time. Failures set the thread's last error (ERROR_INTERNET_* below).
#pragma once
#include <string>

#include "sys/os/k7sysFile.h"
#include "sys/os/k7sysHandle.h"

namespace k7sys {

typedef HANDLE HINTERNET;
typedef uint16_t INTERNET_PORT;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;
constexpr DWORD INTERNET_SERVICE_FTP = 1;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr INTERNET_PORT INTERNET_DEFAULT_FTP_PORT = 21;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
constexpr DWORD INTERNET_FLAG_PASSIVE = 0x08000000;
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_EXISTING_CONNECT = 0x20000000;
constexpr DWORD FTP_TRANSFER_TYPE_ASCII = 0x1;
constexpr DWORD FTP_TRANSFER_TYPE_BINARY = 0x2;

constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
constexpr DWORD ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;

// Options of InternetSetOptionA (values in milliseconds or counts, passed as a 32-bit value).
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_SERVER = 73;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER = 74;
// This layer's own option (no WinINet one bounds a call as a whole): on a session, the ms within
// which each FTP connection made from it must log in; on an FTP connection, the ms from now
// within which its calls (and the reads and writes of its open file) must all end. 0: no limit.
constexpr DWORD INTERNET_OPTION_CALL_TIME_LIMIT = 0x10000;

// Flags reported by InternetGetConnectedState.
constexpr DWORD INTERNET_CONNECTION_LAN = 0x02;
constexpr DWORD INTERNET_CONNECTION_OFFLINE = 0x20;
constexpr DWORD INTERNET_CONNECTION_CONFIGURED = 0x40;

// Base of every internet handle. The defaults refuse the operation with
// ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
class InternetObject : public KernelObject {
public:
    virtual BOOL InternetRead(void* buffer, DWORD length, DWORD* done);
    virtual BOOL InternetWrite(const void* buffer, DWORD length, DWORD* done);
    virtual BOOL QueryDataAvailable(DWORD* available);
    // Called by InternetCloseHandle before the handle is destroyed: finishes what the handle has
    // under way (an upload waits for the server's verdict). 0, with the last error set, when that
    // failed; the handle is destroyed either way.
    virtual BOOL OnClose();
    // One InternetSetOptionA option with its 32-bit value; the default refuses every option.
    virtual BOOL SetOption(DWORD option, DWORD value);
};

// The session: what InternetOpenA was given. Connections keep a pointer to it; the session must
// outlive them (as WinINet requires the caller to close children first).
struct InternetSession : InternetObject {
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    DWORD flags = 0;
    DWORD connectTimeoutMs = 0;  // 0: the layer's default
    DWORD receiveTimeoutMs = 0;
    DWORD callTimeLimitMs = 0;  // INTERNET_OPTION_CALL_TIME_LIMIT; 0: none

    // The timeouts; connections and requests opened later start with them.
    BOOL SetOption(DWORD option, DWORD value) override;
};

InternetObject* AsInternet(HINTERNET h);

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy, const char* proxyBypass, DWORD flags);
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port, const char* user,
                           const char* password, DWORD service, DWORD flags, ULONG_PTR context);
BOOL InternetCloseHandle(HINTERNET h);
BOOL InternetReadFile(HINTERNET h, void* buffer, DWORD length, DWORD* done);
BOOL InternetWriteFile(HINTERNET h, const void* buffer, DWORD length, DWORD* done);
BOOL InternetQueryDataAvailable(HINTERNET h, DWORD* available, DWORD flags, ULONG_PTR context);
// Options take a 32-bit value (length 4); the handle's kind decides which options it knows.
BOOL InternetSetOptionA(HINTERNET h, DWORD option, void* buffer, DWORD length);
// Nothing needs dialling on this platform: always ERROR_SUCCESS.
DWORD InternetAttemptConnect(DWORD reserved);
// TRUE with INTERNET_CONNECTION_LAN when an interface other than loopback is up and has an
// address; FALSE with INTERNET_CONNECTION_OFFLINE otherwise.
BOOL InternetGetConnectedState(DWORD* flags, DWORD reserved);

// Per-protocol connection constructors that InternetConnectA dispatches to.
HINTERNET HttpConnect(InternetSession* session, const char* server, INTERNET_PORT port, const char* user,
                      const char* password, DWORD flags);
HINTERNET FtpConnect(InternetSession* session, const char* server, INTERNET_PORT port, const char* user,
                     const char* password, DWORD flags);

}  // namespace k7sys
