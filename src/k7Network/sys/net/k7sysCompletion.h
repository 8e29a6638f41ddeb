// One completion on its way from a socket (or a post) to the thread that dequeues it (private to
// the layer).
//
// It carries the socket, its entry in the socket table and that socket's connection serial as well
// as the key, so that the dequeuer drops a completion of a connection closed since
// (IsLiveConnection, which reads the entry with no lookup of the handle) and none reaches a newer
// use of its key. A plain value: copied into queues and out of them.
#pragma once
#include <cstdint>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

struct SocketEntry;

struct Completion {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* record = nullptr;
    int error = 0;                   // 0: success
    SOCKET socket = INVALID_SOCKET;  // the socket it belongs to (checked when dequeued); none for a post
    uint64_t serial = 0;             // and that socket's connection
    const SocketEntry* entry = nullptr;  // the socket's entry (entries live as long as the process)
};

}  // namespace k7sys
