#include "sys/net/k7sysWriteQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace k7sys {

constexpr size_t kBlockBytes = 16 * 1024 - 64;  // with its header, a block fits 16 KiB
constexpr int kMaxIov = 16;                      // blocks handed to one sendmsg

struct WriteQueue::Block {
    Block* next = nullptr;
    size_t begin = 0;  // first unsent byte
    size_t end = 0;    // one past the last written byte
    char data[kBlockBytes];
};

namespace {

// One freed block per thread is kept for the thread's next queue: a worker that gathers its
// answers and sends them at once then allocates nothing per message.
// (A queue may still be flushed by another thread-local's destructor after this one's: alive
// then sends the block back to the allocator.)
struct SpareBlock {
    WriteQueue::Block* block = nullptr;
    bool alive = true;
    ~SpareBlock();
};
thread_local SpareBlock t_Spare;

}  // namespace

SpareBlock::~SpareBlock() {
    delete block;
    block = nullptr;
    alive = false;
}

WriteQueue::Block* WriteQueue::NewBlock() {
    Block* block = t_Spare.block;
    t_Spare.block = nullptr;
    if (!block)
        block = new Block;
    block->next = nullptr;
    block->begin = block->end = 0;
    return block;
}

void WriteQueue::FreeBlock(Block* block) {
    if (t_Spare.alive && !t_Spare.block)
        t_Spare.block = block;
    else
        delete block;
}

ssize_t SendParts(int fd, const iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        // One part goes through send, which the system takes without copying a vector in.
        ssize_t n = count == 1 ? ::send(fd, parts[0].iov_base, parts[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool SendWhatFits(int fd, const char* data, size_t length, size_t* sent) {
    *sent = 0;
    while (*sent < length) {
        iovec rest{const_cast<char*>(data + *sent), length - *sent};
        ssize_t n = SendParts(fd, &rest, 1);
        if (n < 0)
            return false;
        if (n == 0)
            break;  // the socket is full
        *sent += static_cast<size_t>(n);
    }
    return true;
}

WriteQueue::WriteQueue(WriteQueue&& other) noexcept { *this = std::move(other); }

WriteQueue& WriteQueue::operator=(WriteQueue&& other) noexcept {
    if (this != &other) {
        Clear();
        std::swap(m_pHead, other.m_pHead);
        std::swap(m_pTail, other.m_pTail);
        std::swap(m_nSize, other.m_nSize);
        std::swap(m_nBlocks, other.m_nBlocks);
    }
    return *this;
}

size_t WriteQueue::Footprint() const { return m_nBlocks * sizeof(Block); }

void WriteQueue::Append(const char* bytes, size_t length) {
    while (length > 0) {
        if (!m_pTail || m_pTail->end == kBlockBytes) {
            Block* block = NewBlock();
            if (m_pTail)
                m_pTail->next = block;
            else
                m_pHead = block;
            m_pTail = block;
            ++m_nBlocks;
        }
        size_t room = std::min(length, kBlockBytes - m_pTail->end);
        std::memcpy(m_pTail->data + m_pTail->end, bytes, room);
        m_pTail->end += room;
        m_nSize += room;
        bytes += room;
        length -= room;
    }
}

void WriteQueue::PopFront() {
    Block* block = m_pHead;
    m_pHead = block->next;
    if (!m_pHead)
        m_pTail = nullptr;
    --m_nBlocks;
    FreeBlock(block);
}

ssize_t WriteQueue::SendTo(int fd) {
    size_t total = 0;
    while (m_nSize > 0) {
        iovec parts[kMaxIov];
        int count = 0;
        size_t offered = 0;
        for (Block* b = m_pHead; b && count < kMaxIov; b = b->next, ++count) {
            parts[count].iov_base = b->data + b->begin;
            parts[count].iov_len = b->end - b->begin;
            offered += parts[count].iov_len;
        }
        ssize_t n = SendParts(fd, parts, count);
        if (n < 0)
            return -1;
        size_t sent = static_cast<size_t>(n);
        total += sent;
        m_nSize -= sent;
        while (sent > 0) {
            size_t inHead = m_pHead->end - m_pHead->begin;
            if (sent < inHead) {
                m_pHead->begin += sent;
                break;
            }
            sent -= inHead;
            PopFront();
        }
        if (static_cast<size_t>(n) < offered)
            break;  // the socket is full
    }
    return static_cast<ssize_t>(total);
}

void WriteQueue::Clear() {
    while (m_pHead)
        PopFront();
    m_nSize = 0;
}

}  // namespace k7sys
