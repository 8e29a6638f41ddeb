// HTTP and HTTPS handles of the internet layer (k7sysInternet.h), on libcurl.
//
// A connection (InternetConnectA with INTERNET_SERVICE_HTTP) only remembers server, port, login
// and the session's settings. A request (HttpOpenRequestA, or InternetOpenUrlA which also sends)
// is a pull stream over its own curl multi handle:
//  - HttpSendRequestA starts the transfer and waits (bounded by the timeouts) for the response
//    headers; a PUT sent without a body is a streaming upload instead: it waits until the server
//    is ready for the body, which the caller then feeds with InternetWriteFile and ends with
//    HttpEndRequestA (which waits for the server's answer).
//  - Received body bytes go into a bounded buffer; the transfer is paused while it is full.
//  - InternetQueryDataAvailable drives the transfer for at most about a millisecond and reports
//    the bytes buffered: TRUE with a count; TRUE with 0 at the end of the body; FALSE with
//    ERROR_IO_PENDING while the transfer runs but nothing has arrived; FALSE with the transfer's
//    error after a failure. On a streaming upload it reports the room for InternetWriteFile.
//  - InternetReadFile waits (up to the receive timeout) until some bytes are buffered or the body
//    has ended, and returns what is there up to the length asked; 0 bytes with TRUE is the end.
// An HTTP status is no failure of these calls: HttpQueryInfoA tells it. Certificates are checked
// as curl does; CURL_CA_BUNDLE names another CA file, as for the curl tool. Proxies come from the
// environment as curl reads them (INTERNET_OPEN_TYPE_PRECONFIG); a tunnelling proxy's answer to
// CONNECT is never taken for the server's response. A redirect is followed only when its Location
// names a target; one without is the final response. A request that started over https follows
// no redirect to http: it fails with ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR before anything is sent
// in clear. A failure never leaves the last error at
// ERROR_SUCCESS. One thread uses a handle.
#pragma once
#include "sys/inet/k7sysInternet.h"

namespace k7sys {

constexpr DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;

constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Opens a request on an HTTP connection. verb null means "GET"; object null or empty means "/";
// INTERNET_FLAG_SECURE (here or on the connection) makes it HTTPS. Nothing is sent yet.
HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* object, const char* version,
                           const char* referrer, const char** acceptTypes, DWORD flags, ULONG_PTR context);
// headersLength (DWORD)-1: headers is zero-terminated. Lines are separated by "\r\n".
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength, const void* body,
                      DWORD bodyLength);
// Ends the body of a streaming upload and waits for the server's answer.
BOOL HttpEndRequestA(HINTERNET request, void* buffersOut, DWORD flags, ULONG_PTR context);
// STATUS_CODE, STATUS_TEXT, CONTENT_LENGTH, RAW_HEADERS_CRLF; with HTTP_QUERY_FLAG_NUMBER the
// value goes into a DWORD. *length: in the buffer's size, out the text's length (or the size
// needed, with ERROR_INSUFFICIENT_BUFFER).
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD* index);
// Opens and sends a GET for an http:// or https:// URL on a session; returns once the response
// headers are in (or null on failure).
HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers, DWORD headersLength,
                           DWORD flags, ULONG_PTR context);

}  // namespace k7sys
