#include "sys/net/k7sysSocketTable.h"

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <unistd.h>

#include "sys/os/k7sysError.h"
#include "sys/net/k7sysLinger.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysPolledTls.h"

namespace k7sys {
namespace {

// --- descriptor entries ------------------------------------------------------------------------
constexpr unsigned kChunkBits = 10;
constexpr unsigned kChunkSize = 1u << kChunkBits;
constexpr unsigned kFdChunkCount = (static_cast<unsigned>(kMaxFd) + 1) >> kChunkBits;

// Entries and slots are made a chunk at a time and live until the process ends, so a stale
// handle always finds something to be refused by.
std::atomic<SocketEntry*> g_Chunks[kFdChunkCount];

template <class T>
T* ChunkedLookup(std::atomic<T*>* chunks, unsigned index, bool create) {
    std::atomic<T*>& slot = chunks[index >> kChunkBits];
    T* chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
        if (!create)
            return nullptr;
        T* fresh = new T[kChunkSize];
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete[] fresh;
    }
    return &chunk[index & (kChunkSize - 1)];
}

SocketEntry* LookupEntry(int fd, bool create) {
    if (fd < 0 || fd >= kMaxFd)
        return nullptr;
    return ChunkedLookup(g_Chunks, static_cast<unsigned>(fd), create);
}

// --- handle slots ------------------------------------------------------------------------------
struct Slot {
    std::atomic<int> fd{-1};  // the descriptor the slot stands for now (or last)
    uint32_t generation = 0;  // of the slot's latest handle; guarded by SlotAllocator::lock
};

constexpr unsigned kSlotChunkCount = (kSlotMask + 1) >> kChunkBits;
constexpr uint32_t kUsableSlots = kSlotMask;  // the last slot would make an all-ones handle

std::atomic<Slot*> g_SlotChunks[kSlotChunkCount];

// Never destroyed: a socket may still be closed while the process exits.
struct SlotAllocator {
    std::mutex lock;             // guards the rest and every Slot::generation
    uint32_t made = 0;
    std::deque<uint32_t> free;  // oldest free first
};
SlotAllocator& Slots() {
    static SlotAllocator* allocator = new SlotAllocator;
    return *allocator;
}

Slot* LookupSlot(uint32_t index, bool create) { return ChunkedLookup(g_SlotChunks, index, create); }

// A fresh handle standing for fd, or INVALID_SOCKET when every slot is taken.
SOCKET TakeHandle(int fd) {
    SlotAllocator& slots = Slots();
    std::lock_guard<std::mutex> guard(slots.lock);
    uint32_t index;
    if (slots.made < kUsableSlots) {
        index = slots.made++;  // every slot is used once before any is used again
    } else if (!slots.free.empty()) {
        index = slots.free.front();
        slots.free.pop_front();
    } else {
        return INVALID_SOCKET;
    }
    Slot* slot = LookupSlot(index, true);
    slot->generation = slot->generation + 1 > kMaxGeneration ? 1 : slot->generation + 1;
    slot->fd.store(fd, std::memory_order_release);
    return (slot->generation << kSlotBits) | index;
}

void ReleaseHandle(SOCKET s) {
    SlotAllocator& slots = Slots();
    std::lock_guard<std::mutex> guard(slots.lock);
    slots.free.push_back(HandleSlot(s));
}

SOCKET WordHandle(uint64_t word) { return static_cast<SOCKET>(word & 0xFFFFFFFFu); }
uint64_t WordUsers(uint64_t word) { return word / kUserOne; }

bool WordAdmits(uint64_t word, SOCKET s) {
    return WordHandle(word) == s && (word & kOpenBit) && !(word & kClosingBit);
}

// The entry that s would name, or null.
SocketEntry* EntryOfHandle(SOCKET s) {
    if (HandleGeneration(s) == 0)
        return nullptr;
    int fd = HandleFd(s);
    return fd >= 0 ? LookupEntry(fd, false) : nullptr;
}

void ResetFields(SocketEntry& entry) {
    entry.type = 0;
    entry.family = 2;
    entry.peer.ss_family = 0;
    entry.nonBlocking.store(false, std::memory_order_relaxed);
    entry.listening = false;
    entry.established = false;
    entry.connecting = false;
    entry.eventMask = 0;
    entry.event = nullptr;
    entry.listenerStage.reset();
    entry.tls.reset();
    entry.closeBounds = LingerBounds{};
}

std::atomic<uint64_t> g_nSerials{0};

// Wakes calls blocked inside a socket that is being closed. Bytes still queued for the peer must
// go out before the FIN, so such a socket is only shut for receiving. A socket on a completion
// port is left alone: its calls are overlapped and never block, and shutting it in the system
// would let the peer's next bytes reset the connection and discard what is on its way out.
void WakeCallsInside(SocketEntry& entry, int fd) {
    bool queued;
    {
        std::lock_guard<CheckedMutex> guard(entry.lock);
        if (entry.io.association.port || entry.io.staging.port)
            return;
        queued = !entry.io.send.queue.Empty();
    }
    ::shutdown(fd, queued ? SHUT_RD : SHUT_RDWR);
}

}  // namespace

int HandleFd(SOCKET s) {
    Slot* slot = LookupSlot(HandleSlot(s), false);
    return slot ? slot->fd.load(std::memory_order_acquire) : -1;
}

SocketEntry* EntryOf(int fd) { return LookupEntry(fd, true); }

bool IsOpenSocket(SOCKET s) {
    SocketEntry* entry = EntryOfHandle(s);
    // seq_cst: a completion's dequeuer marks the key in use before it asks, a closer marks the
    // socket closing before the key's owner asks whether the key is in use (k7sysCompletionPort).
    return entry && WordAdmits(entry->word.load(std::memory_order_seq_cst), s);
}

bool IsLiveConnection(const SocketEntry& entry, SOCKET s, uint64_t serial) {
    return WordAdmits(entry.word.load(std::memory_order_seq_cst), s) && entry.serial.load(std::memory_order_relaxed) == serial;
}

SOCKET RegisterSocket(int fd, int type, bool nonBlocking, int family) {
    SocketEntry* entry = EntryOf(fd);
    SOCKET handle = entry ? TakeHandle(fd) : INVALID_SOCKET;
    if (handle == INVALID_SOCKET) {
        ::close(fd);
        SetLastErrorCode(WSAEMFILE);
        return INVALID_SOCKET;
    }
    {
        std::lock_guard<CheckedMutex> guard(entry->lock);
        ResetFields(*entry);
        entry->type = type;
        entry->family = family;
        entry->nonBlocking.store(nonBlocking, std::memory_order_relaxed);
    }
    entry->serial.store(++g_nSerials, std::memory_order_relaxed);
    entry->word.store(uint64_t(handle) | kOpenBit, std::memory_order_release);
    return handle;
}

int CloseSocketHandle(SOCKET s) {
    SocketEntry* entry = EntryOfHandle(s);
    if (!entry) {
        SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
        return SOCKET_ERROR;
    }
    int fd = HandleFd(s);
    uint64_t word = entry->word.load(std::memory_order_acquire);
    do {
        if (!WordAdmits(word, s)) {
            SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
            return SOCKET_ERROR;
        }
    } while (!entry->word.compare_exchange_weak(word, word | kClosingBit, std::memory_order_seq_cst));
    word |= kClosingBit;
    if (WordUsers(word) > 0)
        WakeCallsInside(*entry, fd);
    while (WordUsers(word) > 0) {
        entry->word.wait(word, std::memory_order_acquire);
        word = entry->word.load(std::memory_order_acquire);
    }
    WriteQueue unsent;
    LingerBounds bounds;
    bool graceful;
    std::shared_ptr<ListenerStage> stage;  // a listening socket's: its connections end with it
    {
        std::lock_guard<CheckedMutex> guard(entry->lock);
        stage = std::move(entry->listenerStage);
        unsent = DetachFromPort(*entry, fd);
        graceful = entry->type == SOCK_STREAM && entry->established;
        bounds = entry->closeBounds;
        ResetFields(*entry);
    }
    // The handle stays in the word (closed) so that nothing reaches the descriptor through s; the
    // descriptor is released last, once nothing can reach it through s. The closing mark stays
    // until the descriptor is closed or held by the graceful close, so that it is never taken
    // for a free one meanwhile; a new socket that got the number since keeps its own word.
    const uint64_t closing = uint64_t(s) | kClosingBit;
    entry->word.store(closing, std::memory_order_release);
    ReleaseHandle(s);
    if (graceful)
        CloseGracefully(fd, std::move(unsent), bounds);
    else
        ::close(fd);
    uint64_t expected = closing;
    entry->word.compare_exchange_strong(expected, uint64_t(s), std::memory_order_acq_rel);
    if (stage)
        stage->Close();
    return 0;
}

bool SocketRef::Acquire(SOCKET s) {
    SocketEntry* entry = EntryOfHandle(s);
    if (entry) {
        uint64_t word = entry->word.load(std::memory_order_acquire);
        while (WordAdmits(word, s)) {
            if (entry->word.compare_exchange_weak(word, word + kUserOne, std::memory_order_acq_rel)) {
                m_pEntry = entry;
                m_nFd = HandleFd(s);
                m_Handle = s;
                return true;
            }
        }
    }
    SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
    return false;
}

SocketRef::~SocketRef() {
    if (!m_pEntry)
        return;
    uint64_t previous = m_pEntry->word.fetch_sub(kUserOne, std::memory_order_acq_rel);
    if ((previous & kClosingBit) && WordUsers(previous) == 1)
        m_pEntry->word.notify_all();
}

}  // namespace k7sys
