// The calling thread's last error, shared with the base library's k7Net so that its log lines
// carry the system's own text. Every failing call of the layer sets it; successful calls leave it.
#pragma once
#include "sys/os/k7sysTypes.h"

namespace k7sys {

// Windows-numbered code for an errno value (sockets: WSAE*; files: ERROR_*).
int WsaErrorFromErrno(int err);
// Records code (with the errno it came from, 0 if none) as the thread's last error.
void SetLastErrorCode(int code, int systemErrno = 0);
// Records errno, mapped, as the last socket error; returns the mapped code.
int SetLastErrorFromErrno(int err);

DWORD GetLastError();
int WSAGetLastError();
void SetLastError(DWORD code);
void WSASetLastError(int code);

}  // namespace k7sys
