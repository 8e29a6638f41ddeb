// I/O completion ports on epoll, for the server classes.
//
// A port is one poller per worker (an epoll set, an eventfd that wakes a waiter, a queue of
// completions) and a shared queue of posts. A socket associated with a port is registered once,
// edge-triggered, in one poller's set, and its state (SocketIo) is guarded by the socket's own
// lock. Each thread that waits on the port has one poller as its home: it performs the receive of
// every socket of that set that became readable and has a read posted, and takes the completion
// itself; writes go out at once as far as the socket takes them and the rest waits, in order, in
// the socket's bounded queue until the socket is writable. So a message echoed in steady state
// costs about one receive, one send and a share of one epoll wait, all on one thread. A worker
// held in a handler for more than a couple of milliseconds has what waits in its set taken over
// by the others (the port's rescuer, in k7sysCompletionPort.cpp).
//
// Overlapped reads and writes on sockets (ReadFile/WriteFile of k7sysHandle.h):
//  - ReadFile records the one pending read (buffer, length, record). When bytes are known to be
//    waiting it receives at once and returns TRUE; the completion is queued all the same (as
//    the classic platform does), and a read done before the socket was associated is queued when
//    it is. Else FALSE with ERROR_IO_PENDING. The completion carries the byte count, 0 for an
//    orderly close, or fails with the receive's WSAE* error (a reset).
//  - WriteFile returns TRUE when the socket took everything, FALSE with ERROR_IO_PENDING when
//    the rest was queued. A successful write produces no completion. The queue holds at most
//    SendQueueLimit bytes (plus one write, when it was empty): a write that would go beyond is
//    refused whole with WSAENOBUFS, like any failed write, and the connection stays. A write that
//    fails returns FALSE with the error and queues one failed completion, so that a waiter learns
//    of it and can end the connection; every later write on the socket fails at once. So does a
//    socket whose peer has taken no byte for SendStallLimitMs while bytes wait for it (the
//    slow-peer cut-off, WSAETIMEDOUT).
//  - A write made by a thread while it handles a completion of the same socket (a worker
//    answering what it received) is gathered instead, in order with every other write of the
//    socket, and sent when that thread posts its next read or comes back to the port (at once
//    when 64 KiB have gathered, and by the flusher of k7sysGatherFlusher.h when the thread is
//    still busy kGatherDelayNs later): the answers to one receive go out in one send, and never
//    wait on the work their handler does next. Any other write sends at once, together with
//    what was gathered before it.
//  - A socket under event selection (WSAEventSelect) is polled by its owner: its reads and
//    writes are tried once without waiting, report ERROR_IO_PENDING when they would block, and
//    leave nothing pending or queued.
// Shutting a socket down for sending while bytes are queued sends the FIN after them. Closing a
// socket drops its pending read and hands the queued bytes to the graceful close (k7sysLinger.h);
// a completion of a connection that has been closed is dropped when it would be dequeued (it
// carries the connection's serial, not only its handle), so none reaches a newer use of its key.
// A socket accepted on a listening socket with a stage (k7sysListenerStage.h) is the port's before
// its owner has it: the port's threads receive for it, read and remove its PROXY header, do its
// TLS handshake, and the port's sweep ends a stage that outlives its deadline; the port keeps it
// in one of its sets, so the owner's association with the same port only gives it its key.
// A socket accepted on a TLS listener (k7sysTlsListener.h) carries its TLS between the socket and
// the owner (k7sysTlsServerConnection.h): its reads complete with the plain bytes decrypted, after
// the handshake of its stage; its writes are sealed into records, in
// order, and queued like plain bytes (the queue's bound counts the records). A shutdown for
// sending, or the close, queues close_notify behind what is queued. An end other than the
// peer's close_notify completes the read failed, once the bytes decrypted before it were read.
// A plain socket pays one test of its TLS pointer per read and write.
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
