// The layer's table of open sockets (private to the layer).
//
// A SOCKET handle is (generation << 18) | slot. Slots are the layer's own numbers, handed out
// first-in first-out (every slot is made once before any is reused, then the longest free comes
// next), so a slot's generation advances only after every other slot has had a turn: a handle
// value comes back only after about 2^32 sockets. A slot names the descriptor it stands for now.
// Every descriptor number has one entry for the life of the process; the entry's state word
// holds the handle of the socket that has the number now (or had it last), whether it is open,
// whether a close is under way and how many calls are inside the socket; its serial tells one
// connection from every other for the life of the process. A call takes a SocketRef: it checks the handle against the state word and
// counts itself in, so the descriptor cannot be closed (and given to a new connection) while the
// call uses it. closesocket marks the entry closing, wakes calls blocked inside, waits for them
// to leave, detaches the socket from its completion port, hands the descriptor to the graceful
// close (k7sysLinger.h) and frees the slot: an old copy of the handle then fails with
// WSAENOTSOCK, never reaching a newer socket. Generations run from 1 to 16383 and the last slot
// is never used, so no handle is 0 or all-ones.
//
// The entry's lock guards the mode fields and the completion-port state (SocketIo,
// k7sysSocketIo.h), which defines DetachFromPort and the other calls on that state below.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sys/net/k7sysCheckedMutex.h"
#include "sys/net/k7sysLinger.h"
#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysWriteQueue.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class ListenerStage;
class PolledTls;

constexpr unsigned kSlotBits = 18;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << (32 - kSlotBits)) - 1;
constexpr int kMaxFd = (1 << 20) - 1;  // descriptors the table holds entries for: 0 .. kMaxFd - 1

inline uint32_t HandleSlot(SOCKET s) { return s & kSlotMask; }
inline uint32_t HandleGeneration(SOCKET s) { return s >> kSlotBits; }

// The descriptor that the handle's slot stands for (or stood for last); -1 for a slot never used.
int HandleFd(SOCKET s);

struct SocketEntry {
    // bits 0-31 handle; bit 32 open; bit 33 closing; bits 34-63 calls inside.
    std::atomic<uint64_t> word{0};
    std::atomic<uint64_t> serial{0};  // the connection's number, never reused; set before the word

    CheckedMutex lock;
    int type = 0;  // SOCK_STREAM / SOCK_DGRAM; fixed while the socket is open
    int family = 2;  // AF_INET / AF_INET6; fixed while the socket is open
    k7os::sockaddr_storage peer{};  // an accepted socket's peer as accept saw it; family 0: none
    std::atomic<bool> nonBlocking{false};  // as the owner asked (FIONBIO, WSAEventSelect)
    bool listening = false;    // listen succeeded
    bool holdsSpare = false;   // counted among the holders of the spare descriptor (k7sysSocket.cpp)
    bool established = false;  // accepted, or connected at least once
    bool connecting = false;   // a non-blocking connect is under way
    int32_t eventMask = 0;     // WSAEventSelect mask
    HANDLE event = nullptr;    // WSAEventSelect event
    std::shared_ptr<ListenerStage> listenerStage;  // listening: its connections' stage (PROXY, TLS)
    SocketIo io;
    std::shared_ptr<PolledTls> tls;  // a polled client socket's TLS (k7sysPolledIo.h); null: plain
    LingerBounds closeBounds;        // of its graceful close (k7sysLinger.h)
};

constexpr uint64_t kOpenBit = uint64_t(1) << 32;
constexpr uint64_t kClosingBit = uint64_t(1) << 33;
constexpr uint64_t kUserOne = uint64_t(1) << 34;

// Entry of fd, created on first use; null when fd is out of the table's range.
SocketEntry* EntryOf(int fd);

// Registers a descriptor just returned by the system as a new open socket of the given type;
// returns its handle. On failure (descriptor out of range) closes fd, sets WSAEMFILE and
// returns INVALID_SOCKET.
SOCKET RegisterSocket(int fd, int type, bool nonBlocking, int family = 2);

// Closes the socket of a handle as described above. 0 or SOCKET_ERROR (WSAENOTSOCK). An
// established stream socket is closed gracefully: bytes queued for it, and those the system
// still holds, go out before the FIN (k7sysLinger.h).
int CloseSocketHandle(SOCKET s);

// True while s is an open socket that no close has begun on.
bool IsOpenSocket(SOCKET s);
// As IsOpenSocket, and the socket is still the connection numbered serial; entry is the one s
// was found in when the connection began.
bool IsLiveConnection(const SocketEntry& entry, SOCKET s, uint64_t serial);

// Detaches a socket from its completion port, if any, clears its SocketIo and returns the bytes
// still queued for the peer. Called with entry.lock held, by the closer, before the descriptor
// is closed.
WriteQueue DetachFromPort(SocketEntry& entry, int fd);

// Shutting down for sending while bytes are still queued: notes that the FIN follows them and
// returns true; false when nothing is queued (the FIN may go at once). Takes entry.lock.
bool DeferFinBehindQueue(SocketEntry& entry);

// Shutting down for receiving a stream socket associated with a completion port: its reads end
// in the layer (the posted one completes empty now, later ones at once) and the system socket
// stays open for receiving, so that the peer's further bytes are taken and dropped rather than
// answered with a reset (Linux resets a connection that is shut for receiving when bytes reach
// it after its FIN, and the reset discards what the system still holds for the peer). Returns
// false, doing nothing, for any other socket. Takes entry.lock.
bool EndReceivingInLayer(SocketEntry& entry, SOCKET s);

// The owner shuts s down for sending: a TLS connection queues close_notify behind what is queued
// and sends what it can now. Nothing for any other socket. Takes entry.lock.
void SendTlsCloseNotify(SocketEntry& entry, int fd, SOCKET s);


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
