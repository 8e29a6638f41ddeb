/*
 * Settles the races between using and closing a socket on one atomic word per descriptor number.
 * RegisterSocket fills in the fields first and publishes the open handle last. SocketRef counts a
 * call in with a compare-exchange that cannot succeed once the closing bit is set, and its
 * destructor counts it out. CloseSocketHandle sets that bit, waits for the count to reach zero,
 * and only then clears the entry and frees the descriptor. The mutex covers the fields, not the
 * word.
 */
#include "k7sysSocketTable.h"

#include <sys/socket.h>

#include <cerrno>
#include <unistd.h>

#include "k7sysError.h"

namespace k7sys {
namespace {

constexpr unsigned kChunkBits = 10;
constexpr unsigned kChunkSize = 1u << kChunkBits;
constexpr unsigned kChunkCount = (kFdMask + 1) >> kChunkBits;

// Entries are made a chunk at a time and live until the process ends, so a stale handle always
// finds an entry to be refused by.
std::atomic<SocketEntry*> g_Chunks[kChunkCount];

SocketEntry* LookupEntry(int fd, bool create) {
    if (fd < 0 || static_cast<uint32_t>(fd) >= kFdMask)  // fd kFdMask could make an all-ones handle
        return nullptr;
    // The high bits pick the chunk and the low ten the entry: fd 2500 is entry 452 of chunk 2.
    std::atomic<SocketEntry*>& slot = g_Chunks[static_cast<unsigned>(fd) >> kChunkBits];
    SocketEntry* chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
        if (!create)
            return nullptr;
        SocketEntry* fresh = new SocketEntry[kChunkSize];
        // Two threads may make the same chunk at once. The loser's failed exchange loads the
        // winner's pointer into chunk, so it frees its own copy and uses the other.
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete[] fresh;
    }
    return &chunk[static_cast<unsigned>(fd) & (kChunkSize - 1)];
}

SOCKET WordHandle(uint64_t word) { return static_cast<SOCKET>(word & 0xFFFFFFFFu); }
uint64_t WordUsers(uint64_t word) { return word / kUserOne; }

bool WordAdmits(uint64_t word, SOCKET s) {
    return WordHandle(word) == s && (word & kOpenBit) && !(word & kClosingBit);
}

// The caller holds entry.lock. The port state in io is not touched here; DetachFromPort clears
// that on close.
void ResetFields(SocketEntry& entry) {
    entry.type = 0;
    entry.nonBlocking.store(false, std::memory_order_relaxed);
    entry.listening = false;
    entry.established = false;
    entry.connecting = false;
    entry.eventMask = 0;
    entry.event = nullptr;
}

}  // namespace

SocketEntry* EntryOf(int fd) { return LookupEntry(fd, true); }

bool IsOpenSocket(SOCKET s) {
    SocketEntry* entry = HandleGeneration(s) != 0 ? LookupEntry(HandleFd(s), false) : nullptr;
    return entry && WordAdmits(entry->word.load(std::memory_order_acquire), s);
}

SOCKET RegisterSocket(int fd, int type, bool nonBlocking) {
    SocketEntry* entry = EntryOf(fd);
    if (!entry) {
        ::close(fd);
        SetLastErrorCode(WSAEMFILE);
        return INVALID_SOCKET;
    }
    // A fresh entry holds 0, so its first generation is 1; after 4095 it goes back to 1, skipping
    // 0. Fd 5 in generation 1 gives handle 0x100005.
    uint32_t generation = HandleGeneration(WordHandle(entry->word.load(std::memory_order_acquire))) + 1;
    if (generation > kMaxGeneration)
        generation = 1;
    SOCKET handle = MakeHandle(fd, generation);
    {
        std::lock_guard<std::mutex> guard(entry->lock);
        ResetFields(*entry);
        entry->type = type;
        entry->nonBlocking.store(nonBlocking, std::memory_order_relaxed);
    }
    // The release store comes after the fields, so a thread that sees the open handle also sees
    // them set.
    entry->word.store(uint64_t(handle) | kOpenBit, std::memory_order_release);
    return handle;
}

int CloseSocketHandle(SOCKET s) {
    int fd = HandleFd(s);
    SocketEntry* entry = LookupEntry(fd, false);
    if (!entry) {
        SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
        return SOCKET_ERROR;
    }
    uint64_t word = entry->word.load(std::memory_order_acquire);
    // A failed exchange reloads word and the handle is checked again, so of two threads closing
    // the same handle one wins and the other gets WSAENOTSOCK.
    do {
        if (!WordAdmits(word, s)) {
            SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
            return SOCKET_ERROR;
        }
    } while (!entry->word.compare_exchange_weak(word, word | kClosingBit, std::memory_order_acq_rel));
    word |= kClosingBit;
    if (WordUsers(word) > 0)
        ::shutdown(fd, SHUT_RDWR);  // wakes calls blocked inside the socket
    // No new call can enter now, so the count only falls. The wait compares against the last word
    // seen, which covers a call that leaves just before the sleep begins.
    while (WordUsers(word) > 0) {
        entry->word.wait(word, std::memory_order_acquire);
        word = entry->word.load(std::memory_order_acquire);
    }
    {
        std::lock_guard<std::mutex> guard(entry->lock);
        DetachFromPort(*entry, fd);
        ResetFields(*entry);
    }
    // The handle stays in the word (closed) so that the next socket on fd takes the next
    // generation; the descriptor is released last, once nothing can reach it through s.
    entry->word.store(uint64_t(s), std::memory_order_release);
    ::close(fd);
    return 0;
}

bool SocketRef::Acquire(SOCKET s) {
    SocketEntry* entry = HandleGeneration(s) != 0 ? LookupEntry(HandleFd(s), false) : nullptr;
    if (entry) {
        uint64_t word = entry->word.load(std::memory_order_acquire);
        // Checking and counting in are one step: if a close starts between the load and the
        // exchange, the exchange fails and the new word is refused.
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
    // fetch_sub returns the word before the change, so a count of 1 means this was the last call
    // inside; only then does the closer need waking.
    if ((previous & kClosingBit) && WordUsers(previous) == 1)
        m_pEntry->word.notify_all();
}

}  // namespace k7sys
