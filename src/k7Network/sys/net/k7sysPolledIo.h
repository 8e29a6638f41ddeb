// Reads and writes of a polled client socket (one driven by event selection, on no completion
// port), in the shape of ReadFile/WriteFile with an overlapped record, and sends that never cut
// a frame.
//
// Each call is tried at once without waiting, whatever the socket's blocking mode: what would
// block fails with ERROR_IO_PENDING having done nothing. So no operation ever stays outstanding
// after the call, and bytes of a write reported as pending were not written (a later write of
// the same bytes never sends them twice). A read of 0 bytes means the peer closed. Handles that
// are not sockets go to ReadFile/WriteFile. The completion port's own overlapped path is not used.
//
// PolledSend keeps what the socket could not take of a send (the rest of a frame) in the
// socket's queue of unsent bytes, in the layer; later sends go behind it, SendHeld (the owner's
// poll) sends it as the socket takes it, and closing the socket sends it before the end of the
// stream (k7sysLinger.h). The queue is guarded by the socket's lock; any thread may call.
#pragma once
#include <cstddef>

#include "sys/os/k7sysHandle.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

BOOL PolledReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL PolledWriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);

// Sends length bytes (> 0) behind the bytes held for the socket, without waiting: what the
// socket takes now goes out, and the rest of a send it took in part is held. Returns length when
// the bytes went out or are held; else SOCKET_ERROR, nothing of them taken, with
// WSAEWOULDBLOCK when nothing is held and the socket took none of them, or WSAENOBUFS when bytes
// are held and these would raise them above holdLimit (the socket's own lock serialises sends,
// so the bound holds for any number of callers). A failed send ends with SOCKET_ERROR and its
// error; whatever was held is dropped, and *cut tells that part of these bytes went out.
int PolledSend(SOCKET s, const char* data, int length, size_t holdLimit, bool* cut);

// Sends what the socket takes now of the bytes held for it: 0, or SOCKET_ERROR with the send's
// error (the held bytes are dropped; the connection's end shows in the next event poll).
int SendHeld(SOCKET s);

}  // namespace k7sys
