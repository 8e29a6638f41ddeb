// The layer's table of open sockets (private to the layer).
//
// A SOCKET handle is (generation << 20) | fd. Every descriptor number has one entry for the life
// of the process; the entry's state word holds the handle of the socket that has the number now
// (or had it last), whether it is open, whether a close is under way and how many calls are
// inside the socket. A call takes a SocketRef: it checks the handle against the state word and
// counts itself in, so the descriptor cannot be closed (and given to a new connection) while the
// call uses it. closesocket marks the entry closing, wakes calls blocked inside, waits for them
// to leave, detaches the socket from its completion port, closes the descriptor and bumps the
// generation: an old copy of the handle then fails with WSAENOTSOCK, never reaching a newer
// socket. Generations run from 1 to 4095, so no handle is 0 or all-ones.
//
// The entry's mutex guards the mode fields and the completion-port state (SocketIo); the
// completion port part of the layer defines DetachFromPort.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "k7sysTypes.h"

namespace k7sys {

class PortCore;

// Overlapped I/O state of a socket (k7sysCompletionPort.cpp), guarded by the entry's mutex.
struct SocketIo {
    enum class Read { None, Posted, Completed };

    std::shared_ptr<PortCore> port;  // the completion port the socket is associated with
    ULONG_PTR key = 0;
    bool readable = false;  // bytes (or the end) may be waiting: the last receive did not drain
    bool writable = true;   // the last send did not find the socket full
    bool hungUp = false;    // the peer closed or reset: receives never block again

    Read read = Read::None;  // the one overlapped read: posted, or done before association
    char* readBuffer = nullptr;
    DWORD readLength = 0;
    OVERLAPPED* readRecord = nullptr;
    DWORD readBytes = 0;
    int readError = 0;

    std::vector<char> pending;  // bytes written but not yet taken by the socket, in order
    size_t pendingHead = 0;     // first unsent byte of pending
    OVERLAPPED* writeRecord = nullptr;
    bool writeFailed = false;   // a write failed: later writes fail at once
    bool corked = false;        // bytes wait for the flush of the worker that wrote them
};

constexpr unsigned kFdBits = 20;
constexpr uint32_t kFdMask = (1u << kFdBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << (32 - kFdBits)) - 1;

inline int HandleFd(SOCKET s) { return static_cast<int>(s & kFdMask); }
inline uint32_t HandleGeneration(SOCKET s) { return s >> kFdBits; }
inline SOCKET MakeHandle(int fd, uint32_t generation) {
    return (generation << kFdBits) | static_cast<uint32_t>(fd);
}

struct SocketEntry {
    // bits 0-31 handle; bit 32 open; bit 33 closing; bits 34-63 calls inside.
    std::atomic<uint64_t> word{0};

    std::mutex lock;
    int type = 0;  // SOCK_STREAM / SOCK_DGRAM; fixed while the socket is open
    std::atomic<bool> nonBlocking{false};  // as the owner asked (FIONBIO, WSAEventSelect)
    bool listening = false;    // listen succeeded
    bool established = false;  // accepted, or connected at least once
    bool connecting = false;   // a non-blocking connect is under way
    int32_t eventMask = 0;     // WSAEventSelect mask
    HANDLE event = nullptr;    // WSAEventSelect event
    SocketIo io;
};

constexpr uint64_t kOpenBit = uint64_t(1) << 32;
constexpr uint64_t kClosingBit = uint64_t(1) << 33;
constexpr uint64_t kUserOne = uint64_t(1) << 34;

// Entry of fd, created on first use; null when fd is out of the table's range.
SocketEntry* EntryOf(int fd);

// Registers a descriptor just returned by the system as a new open socket of the given type;
// returns its handle. On failure (descriptor out of range) closes fd, sets WSAEMFILE and
// returns INVALID_SOCKET.
SOCKET RegisterSocket(int fd, int type, bool nonBlocking);

// Closes the socket of a handle as described above. 0 or SOCKET_ERROR (WSAENOTSOCK).
int CloseSocketHandle(SOCKET s);

// True while s is an open socket that no close has begun on.
bool IsOpenSocket(SOCKET s);

// Detaches a socket from its completion port, if any, and clears its SocketIo. Called with
// entry.lock held, by the closer, before the descriptor is closed. Defined by the port part.
void DetachFromPort(SocketEntry& entry, int fd);

// A counted use of an open socket for the length of one call.
class SocketRef {
public:
    // Sets WSAENOTSOCK and leaves the ref empty when s is not an open socket.
    SocketRef() = default;
    explicit SocketRef(SOCKET s) { Acquire(s); }
    // As the constructor, on an empty ref; false when s is not an open socket.
    bool Acquire(SOCKET s);
    ~SocketRef();
    SocketRef(const SocketRef&) = delete;
    SocketRef& operator=(const SocketRef&) = delete;

    explicit operator bool() const { return m_pEntry != nullptr; }
    SocketEntry& Entry() const { return *m_pEntry; }
    int Fd() const { return m_nFd; }
    SOCKET Handle() const { return m_Handle; }

private:
    SocketEntry* m_pEntry = nullptr;
    int m_nFd = -1;
    SOCKET m_Handle = INVALID_SOCKET;
};

}  // namespace k7sys
