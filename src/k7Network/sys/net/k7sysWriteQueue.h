// Bytes written to a socket but not yet taken by it, in order (private to the layer).
//
// The bytes sit in fixed blocks; a block goes back to the allocator as soon as the socket has
// taken all of it, so the memory a queue holds is its unsent bytes plus at most one block of
// slack at each end, whatever the pattern of writes and sends. An empty queue holds no memory.
//
// Ownership and threads: owns its blocks; movable, not copyable. Not synchronised: the owner
// (SocketIo, under its socket's lock) serialises every call.
#pragma once
#include <sys/types.h>

#include <cstddef>

struct iovec;

namespace k7sys {

// One non-blocking send of count parts: the bytes the socket took (0 when it is full), or -1
// (errno) when the send failed.
ssize_t SendParts(int fd, const iovec* parts, int count);

// Sends from data what the socket takes now (until it is full), counted in *sent; false (errno)
// when a send failed, *sent then counting what went before it.
bool SendWhatFits(int fd, const char* data, size_t length, size_t* sent);

class WriteQueue {
public:
    WriteQueue() = default;
    WriteQueue(WriteQueue&& other) noexcept;
    WriteQueue& operator=(WriteQueue&& other) noexcept;
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;
    ~WriteQueue() { Clear(); }

    bool Empty() const { return m_nSize == 0; }
    size_t Size() const { return m_nSize; }  // unsent bytes
    size_t Footprint() const;                // bytes of memory held

    void Append(const char* bytes, size_t length);
    // Sends from the front what the socket takes now, without waiting; the count sent, or -1
    // (errno) when the send failed.
    ssize_t SendTo(int fd);
    void Clear();

    struct Block;

private:
    static Block* NewBlock();
    static void FreeBlock(Block* block);
    void PopFront();

    Block* m_pHead = nullptr;
    Block* m_pTail = nullptr;
    size_t m_nSize = 0;
    size_t m_nBlocks = 0;
};

}  // namespace k7sys
