// I/O completion ports on epoll, for the server classes: the Windows-shaped calls. How a port is
// built (a poller per worker, the rescuer, the gathered send, the transports), its threads and
// its lock order are in docs/architecture.md; the parts are k7sysPortCore.h, k7sysSocketIo.h,
// k7sysTransport.h, k7sysConnectionStage.h and k7sysGatherFlusher.h.
//
// What the calls promise:
//  - ReadFile (overlapped, k7sysHandle.h) records the one pending read. When bytes are known to
//    be waiting it receives at once and returns TRUE; the completion is queued all the same, and
//    a read done before the socket was associated is queued when it is. A TLS connection's
//    records are not read before the association (the thread that accepts serves every
//    listener): its port's threads read them once it is. Else FALSE with ERROR_IO_PENDING. The completion carries the byte count, 0 for an orderly close, or fails
//    with the receive's WSAE* error (a reset).
//  - WriteFile returns TRUE when the socket took everything, FALSE with ERROR_IO_PENDING when the
//    rest was queued; a successful write produces no completion. Frames written from several
//    threads never interleave and are never lost or reordered. The queue holds at most
//    SendQueueLimit bytes (plus one write, when it was empty): a write beyond is refused whole
//    with WSAENOBUFS and the connection stays. A failed write returns FALSE with the error and
//    queues one failed completion; every later write fails at once, and so does a socket whose
//    peer has taken no byte for SendStallLimitMs while bytes wait for it (WSAETIMEDOUT).
//  - A write made by a thread while it handles a completion of the same socket is gathered and
//    sent when that thread posts its next read or comes back to the port (at 64 KiB at once, and
//    by the flusher when the thread is still busy a millisecond later).
//  - A socket under event selection (WSAEventSelect) is tried once without waiting: nothing is
//    left pending or queued.
//  - Shutting a socket down for sending sends the FIN after what is queued. Closing it drops its
//    pending read and hands the queued bytes to the graceful close (k7sysLinger.h); a completion
//    of a closed connection is dropped when it would be dequeued, so none reaches a newer use of
//    its key.
//  - A connection on a TLS listener reads and writes plain bytes the same way (k7sysTlsTransport.h).
// What the server on a port does is counted in the port's PortCounters (k7sysPortCounters.h).
#pragma once
#include "sys/os/k7sysHandle.h"
#include "sys/os/k7sysTypes.h"

#include <cstddef>

namespace k7sys {

constexpr size_t kDefaultSendQueueLimit = size_t(1) << 20;
constexpr DWORD kDefaultSendStallMs = 30000;

// The bound of every socket's write queue and the slow-peer cut-off (0: none), process-wide.
void SetSendQueueLimits(size_t maxQueuedBytes, DWORD maxStallMs);
size_t SendQueueLimit();
DWORD SendStallLimitMs();

// fileHandle INVALID_HANDLE_VALUE and existingPort null: a new port (every waiter may run; the
// concurrency value is the number of workers whose figures the port keeps apart). A socket handle and a port: associates the socket with the
// port under key and returns the port; null with the last error on failure.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD concurrency);

// Dequeues at most one completion, waiting at most ms milliseconds (INFINITE: no limit).
// TRUE with the bytes, key and record of a completed operation. FALSE with a record: the
// operation failed (its error is the last error). FALSE with a null record: the wait ran out
// (WAIT_TIMEOUT). The key of the completion stays "in use" for the calling thread until it
// calls again (IsCompletionKeyInUse).
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped, DWORD ms);

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);

// The server on port accepted s and will associate it: until then, a close of s counts in the
// port's figures as the end of a connection (so every accepted connection ends there once).
// False when s is closed already; the caller then counts that end itself.
bool ExpectAssociation(SOCKET s, HANDLE port);

// A socket associated with port from now on whose peer sends no byte for ms is ended (its read
// completes empty, the end counted as EndCause::Idle); 0: never.
void SetIdleTimeout(HANDLE port, DWORD ms);

// True while some thread handles a completion of key that it dequeued and has not yet come back
// to the port. An owner that reuses the object behind a key for a new connection waits for this
// to clear, so bytes of an old connection never reach the new one.
bool IsCompletionKeyInUse(ULONG_PTR key);

// Memory held by a socket's write queue (tests and diagnostics).
size_t QueuedSendFootprint(SOCKET s);

// Tests only: called with the key of every dequeued completion after it was found live, before
// GetQueuedCompletionStatus returns it (null: nothing). Lets a test hold a worker at that point.
void SetDequeuePauseForTests(void (*pause)(ULONG_PTR key));

}  // namespace k7sys
