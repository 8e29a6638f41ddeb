// Graceful close of stream sockets (private to the layer).
//
// CloseGracefully takes over the descriptor of a socket whose handle is already closed, with the
// bytes still queued for its peer. A connection that never carried a byte to its peer, or whose
// peer has already ended, has nothing a reset could take: with nothing queued and nothing unsent
// in the system, its unread input is dropped and it is closed at once (the FIN goes out). Otherwise the
// lingering thread ("k7Linger") sends the queued bytes as the peer takes them, then the FIN, and
// drops whatever the peer still sends: a close with unread bytes, or bytes arriving after the
// close, would be answered with a reset, which can throw away what the peer has not read yet.
// Once the peer has acknowledged every byte, the descriptor is closed when the peer ends too,
// has sent nothing for kLingerIdleMs, or kLingerMs have passed. A peer that takes nothing for
// kLingerIdleMs, or has not taken everything within kLingerMs, is reset, and so is a close whose
// bytes would raise the total that lingers above kLingerBudgetBytes. LingerBounds sets other
// time limits for one socket and has such a reset reported with the bytes it dropped. Lingering holds at most a
// quarter of the process's descriptor limit: past it, a close with bytes queued is reset and one
// without is closed at once, so silent peers never take the host's descriptors. The descriptor
// number stays taken until then, so no new socket can receive the old connection's bytes, and
// IsLingering tells it from a descriptor the host may own.
//
// Ownership and threads: any thread may call; the thread runs while sockets linger and ends
// when none is left; it opens no descriptor of its own. The descriptors and bytes belong to the
// lingering part until it closes them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sys/net/k7sysWriteQueue.h"

namespace k7sys {

constexpr int64_t kLingerIdleMs = 3000;
constexpr int64_t kLingerMs = 10000;
constexpr size_t kLingerBudgetBytes = size_t(64) << 20;

// The bounds of one socket's lingering close. A server's sockets keep the defaults; a client's
// close has one bound for a peer that takes nothing and for one that has not taken everything,
// and names itself in the line that reports the bytes such a peer missed.
struct LingerBounds {
    int64_t idleMs = kLingerIdleMs;  // a peer that takes nothing this long is reset
    int64_t totalMs = kLingerMs;     // a peer that has not taken everything by then is reset
    const char* lossTag = nullptr;   // not null: a reset that drops bytes is logged under it
};

void CloseGracefully(int fd, WriteQueue unsent, const LingerBounds& bounds = LingerBounds{});

// Sockets lingering now (for tests and diagnostics).
size_t LingeringSockets();

// True while fd is a descriptor the lingering part holds: no one else's to use or adopt.
bool IsLingering(int fd);

}  // namespace k7sys
