// The FTP calls of the internet client (k7sysInternet.h), on libcurl.
//
// InternetConnectA with INTERNET_SERVICE_FTP logs in at once and returns a connection handle. The
// connection keeps its working directory as its own state (the server's answer to PWD at login,
// then to each successful FtpSetCurrentDirectoryA); every other call resolves a relative path
// against it and hands libcurl the absolute path, so the calls behave as on one FTP session even
// when libcurl has to log in again. All calls of a connection run over one curl multi handle,
// whose cache keeps one control connection alive between calls. Transfers are passive (unless
// INTERNET_FLAG_PASSIVE is missing) and binary (unless FTP_TRANSFER_TYPE_ASCII).
//
// A file from FtpOpenFileA is a stream over the connection: InternetReadFile pulls the download
// through a bounded buffer (libcurl pauses while it is full), InternetWriteFile pushes the upload,
// InternetCloseHandle ends it (an upload waits there for the server's verdict). While a file is
// open the connection refuses other calls (ERROR_FTP_TRANSFER_IN_PROGRESS), as WinINet does.
// Closing the connection first aborts the file's transfer; the file handle then only fails.
// A find handle holds the matching entries of the listing; it does not keep the connection busy.
// A listing is bounded (a few MiB of text, tens of thousands of entries kept): a server's listing
// past that fails the find with ERROR_FILE_TOO_LARGE instead of growing without end.
//
// A transfer fails with ERROR_INTERNET_TIMEOUT after a stall: the session's receive time-out
// (60 s by default) without a reply on the control connection or a byte on the data connection.
// A long transfer that keeps moving never times out, unless INTERNET_OPTION_CALL_TIME_LIMIT
// (k7sysInternet.h) bounds the calls as a whole: then it fails the same way at that limit.
//
// Failures set the thread's last error: ERROR_INTERNET_* for the network and the login,
// ERROR_INTERNET_EXTENDED_ERROR when the server refused a command. One thread at a time per
// connection and its files.
#pragma once
#include "sys/inet/k7sysInternet.h"

namespace k7sys {

// ERROR_FILE_TOO_LARGE (k7sysFile.h) also ends a find whose listing passes what the layer holds.

// What a find reports of one entry (the fields of the platform's find data the layer fills).
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;  // FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[MAX_PATH];
};

// length: in, the buffer's size; out, the text's length (or, with ERROR_INSUFFICIENT_BUFFER, the
// size needed with the terminator).
BOOL FtpGetCurrentDirectoryA(HINTERNET connect, char* directory, DWORD* length);
BOOL FtpSetCurrentDirectoryA(HINTERNET connect, const char* directory);
BOOL FtpCreateDirectoryA(HINTERNET connect, const char* directory);
BOOL FtpDeleteFileA(HINTERNET connect, const char* file);
// Copies a remote file to a local path. The local file is replaced only once the whole file has
// arrived; a failed transfer leaves what was there before.
BOOL FtpGetFileA(HINTERNET connect, const char* remoteFile, const char* localFile, BOOL failIfExists,
                 DWORD attributes, DWORD flags, ULONG_PTR context);
// access: GENERIC_READ or GENERIC_WRITE (one of them).
HINTERNET FtpOpenFileA(HINTERNET connect, const char* file, DWORD access, DWORD flags, ULONG_PTR context);
// Entries of the directory part of search whose names match its last part ("*" and "?" as
// wildcards; an empty last part, as in "dir/", matches every entry). None: null with
// ERROR_NO_MORE_FILES.
HINTERNET FtpFindFirstFileA(HINTERNET connect, const char* search, WIN32_FIND_DATAA* findData, DWORD flags,
                            ULONG_PTR context);
// The next entry of a find (a WIN32_FIND_DATAA); at the end 0 with ERROR_NO_MORE_FILES.
BOOL InternetFindNextFileA(HINTERNET find, void* findData);

}  // namespace k7sys
