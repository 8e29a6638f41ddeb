// Write gathering (private to the layer): a worker's answers to one receive leave in one send, and
// never wait on the work its handler does next.
//
// A thread gathers the writes it makes to the socket whose completion it handles
// (PortThread::IsHandling) and sends them together when it posts its next read or comes back to
// the port (SendGatheredWrites), or at once when kGatherFlushBytes have gathered. Its writes to
// other sockets, and other threads' writes, go out at once with whatever was gathered before
// them. A handler that answers and then works on (a database call, a wait on another connection)
// must not hold its answers back meanwhile: a gathering thread marks the socket and since when,
// and what a thread has gathered for kGatherDelayNs is sent by another: by a worker coming back to
// a port (one every kWorkerLookEveryNs, k7sysPortThread.h, looks at the marks) or by the flusher thread ("k7Flush").
// While workers look, the flusher ticks only every kFlusherRestNs, so that it seldom interrupts
// them on their cores; once none has looked for a delay it ticks at the delay again (a held
// handler's answers then wait kGatherDelayNs + kFlusherRestNs at worst). The flusher ticks only
// while threads have gathered in the last kFlusherIdleNs; otherwise it sleeps until the next mark
// wakes it, so an idle server costs nothing.
//
// Ownership and threads: one flusher per process, started by the first mark and never ended (it
// sleeps when idle). Each thread owns its mark and its list of gathered sockets and sets and
// clears them without a lock; the flusher and the looking workers only read marks and call
// FlushGathered. A socket's
// gathered bytes are its queue's (and its transport's), under the socket's lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

constexpr int64_t kGatherDelayNs = 1000 * 1000;  // each tick costs a wake of the flusher while work goes on
constexpr int64_t kFlusherIdleNs = 20 * 1000 * 1000;
constexpr int64_t kFlusherRestNs = 10 * 1000 * 1000;  // the flusher's tick while workers look
constexpr size_t kGatherFlushBytes = 64 * 1024;  // a socket with this much gathered is sent at once

class LockedSocketIo;

// Whether a write being made to sock is gathered: the calling thread handles a completion of the
// socket, which is associated, and no other thread gathers for it. Under the socket's lock.
bool GathersWrite(const LockedSocketIo& sock);
// A write to sock was gathered: the socket joins the thread's list (and its mark), and is sent at
// once when kGatherFlushBytes wait. Under the socket's lock.
void GatherWrite(LockedSocketIo& sock);
// Sends what the calling thread gathered, socket by socket; with no lock held.
void SendGatheredWrites();
// Before the next read of s is posted: sends what the calling thread gathered for the other
// sockets, with no lock held; s's stays gathered for SendGatheredWritesOf, so that its answers and
// its next read take its lock once.
void SendGatheredWritesBut(SOCKET s);
// Sends what the calling thread gathered for sock. Under the socket's lock.
void SendGatheredWritesOf(LockedSocketIo& sock);

// The calling thread gathers writes for s from now on (a clock read and two stores; a wake of the
// flusher only when it sleeps).
void MarkGathering(SOCKET s);
// The calling thread is about to send what it gathered.
void ClearGathering();

// A worker coming back to a port, with nothing gathered and no lock held: sends what other
// threads have gathered for kGatherDelayNs, when its turn to look has come (two loads otherwise).
// Only threads that gather look.
void LookForOverdueGathers();

// Sends what s holds gathered. Called by the flusher and the looking workers.
void FlushGathered(SOCKET s);

}  // namespace k7sys
