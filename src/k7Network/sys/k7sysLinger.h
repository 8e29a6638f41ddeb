// Graceful close of stream sockets (private to the layer).
//
// CloseGracefully takes over the descriptor of a socket whose handle is already closed, with the
// bytes still queued for its peer. With nothing queued, nothing unsent in the system and the
// peer's end already in, the descriptor is shut for sending and closed at once. Otherwise the
// lingering thread ("k7Linger") sends the queued bytes as the peer takes them, then the FIN, and
// drops whatever the peer still sends: a close with unread bytes, or bytes arriving after the
// close, would be answered with a reset, which can throw away what the peer has not read yet.
// Once the peer has acknowledged every byte, the descriptor is closed when the peer ends too,
// has sent nothing for kLingerIdleMs, or kLingerMs have passed. A peer that takes nothing for
// kLingerIdleMs, or has not taken everything within kLingerMs, is reset, and so is a close whose
// bytes would raise the total that lingers above kLingerBudgetBytes. The descriptor number stays
// taken until then, so no new socket can receive the old connection's bytes.
//
// Ownership and threads: any thread may call; the thread runs while sockets linger and ends
// when none is left; it opens no descriptor of its own. The descriptors and bytes belong to the
// lingering part until it closes them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "k7sysWriteQueue.h"

namespace k7sys {

constexpr int64_t kLingerIdleMs = 3000;
constexpr int64_t kLingerMs = 10000;
constexpr size_t kLingerBudgetBytes = size_t(64) << 20;

void CloseGracefully(int fd, WriteQueue unsent);

// Sockets lingering now (for tests and diagnostics).
size_t LingeringSockets();

}  // namespace k7sys
