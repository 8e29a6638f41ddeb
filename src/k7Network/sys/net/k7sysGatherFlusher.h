// Keeps a thread's gathered writes from waiting on its handler (private to the layer).
//
// A worker gathers the writes it makes to the socket whose completion it handles and sends them
// together when it is done with that completion (k7sysCompletionPort.h), so that the answers to
// one receive leave in one send. A handler that answers and then works on (a database call, a
// wait on another connection) must not hold its answers back meanwhile: a gathering thread marks
// the socket and since when, and the flusher thread ("k7Flush") sends what a thread has gathered
// for kGatherDelayNs. The flusher ticks only while threads have gathered in the last
// kFlusherIdleNs; otherwise it sleeps until the next mark wakes it, so an idle server costs nothing.
//
// Ownership and threads: one flusher per process, started by the first mark and never ended (it
// sleeps when idle). Each thread owns its mark and sets and clears it without a lock; the flusher
// only reads marks and calls FlushGathered.
#pragma once
#include <cstdint>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

constexpr int64_t kGatherDelayNs = 1000 * 1000;  // each tick costs a wake of the flusher while work goes on
constexpr int64_t kFlusherIdleNs = 20 * 1000 * 1000;

// The calling thread gathers writes for s from now on (a clock read and two stores; a wake of the
// flusher only when it sleeps).
void MarkGathering(SOCKET s);
// The calling thread is about to send what it gathered.
void ClearGathering();

// Sends what s holds gathered. Called by the flusher; defined by the completion port part.
void FlushGathered(SOCKET s);

}  // namespace k7sys
