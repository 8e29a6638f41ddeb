/*
 * Hands out fixed-size blocks from chunks that stay allocated until the destructor. Free blocks
 * form a linked list stored in the blocks themselves; Alloc pops its head and Free pushes onto it,
 * both under one mutex.
 */
#include "k7Base/k7MemoryPool.h"

#include <cstdlib>

namespace {
constexpr std::size_t kAlign = 16;
// Works because kAlign is a power of two: 20 gives 35 & ~15 = 32, and 32 stays 32.
std::size_t RoundUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

k7MemoryPool::k7MemoryPool(std::size_t blockSize, std::size_t blocksPerChunk, std::size_t maxBlocks)
    : m_nBlockSize(RoundUp(blockSize < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockSize)),
      m_nBlocksPerChunk(blocksPerChunk ? blocksPerChunk : 1),
      m_nMaxBlocks(maxBlocks) {}

k7MemoryPool::~k7MemoryPool() {
    for (void* chunk : m_Chunks)
        std::free(chunk);
}

void* k7MemoryPool::Alloc(std::size_t size, int, int) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A maximum of 0 means no limit.
    if (size > m_nBlockSize || (m_nMaxBlocks && m_nUsed >= m_nMaxBlocks))
        return nullptr;
    if (!m_pFree) {
        char* chunk = static_cast<char*>(std::aligned_alloc(kAlign, m_nBlockSize * m_nBlocksPerChunk));
        if (!chunk)
            return nullptr;
        m_Chunks.push_back(chunk);
        // Pushes from the last block down, so the lowest address is handed out first.
        for (std::size_t i = m_nBlocksPerChunk; i-- > 0;) {
            auto* block = reinterpret_cast<FreeBlock*>(chunk + i * m_nBlockSize);
            block->next = m_pFree;
            m_pFree = block;
        }
    }
    FreeBlock* block = m_pFree;
    m_pFree = block->next;
    ++m_nUsed;
    return block;
}

void k7MemoryPool::Free(void* p) {
    if (!p)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto* block = static_cast<FreeBlock*>(p);
    block->next = m_pFree;
    m_pFree = block;
    --m_nUsed;
}

std::size_t k7MemoryPool::GetUsedCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nUsed;
}
