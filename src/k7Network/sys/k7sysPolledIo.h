// Reads and writes of a polled client socket (one driven by event selection, on no completion
// port), in the shape of ReadFile/WriteFile with an overlapped record.
//
// Each call is tried at once without waiting, whatever the socket's blocking mode: what would
// block fails with ERROR_IO_PENDING having done nothing. So no operation ever stays outstanding
// after the call, and bytes of a write reported as pending were not written (a later write of
// the same bytes never sends them twice). A read of 0 bytes means the peer closed. Handles that
// are not sockets go to ReadFile/WriteFile. The completion port's own overlapped path is not used.
#pragma once
#include "k7sysHandle.h"
#include "k7sysTypes.h"

namespace k7sys {

BOOL PolledReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL PolledWriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);

}  // namespace k7sys
