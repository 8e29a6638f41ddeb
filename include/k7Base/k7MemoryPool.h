// k7MemoryPool: fixed-size blocks for objects of one class, handed out by a class's metadata.
//
// Blocks come from chunks allocated on demand and are never returned to the heap before the pool
// is destroyed; the pool must outlive every object taken from it. Thread-safe.
#pragma once
#include <cstddef>
#include <mutex>
#include <vector>
#include "k7Export.h"

class K7BASE_API k7MemoryPool {
public:
    // blockSize: bytes per object; blocksPerChunk: how many blocks one heap allocation holds;
    // maxBlocks: 0 for no limit, else Alloc gives null once that many are in use.
    explicit k7MemoryPool(std::size_t blockSize, std::size_t blocksPerChunk = 64, std::size_t maxBlocks = 0);
    // Gives every chunk back to the heap.
    virtual ~k7MemoryPool();
    k7MemoryPool(const k7MemoryPool&) = delete;
    k7MemoryPool& operator=(const k7MemoryPool&) = delete;

    // Returns a 16-byte aligned block of at least size bytes, or null (size too large, limit hit).
    virtual void* Alloc(std::size_t size, int reserved1, int reserved2);
    // Takes back a block that Alloc gave.
    virtual void Free(void* block);

    // Bytes per block.
    std::size_t GetBlockSize() const { return m_nBlockSize; }
    // Blocks handed out and not yet freed.
    std::size_t GetUsedCount() const;

private:
    struct FreeBlock { FreeBlock* next; };
    std::size_t m_nBlockSize;
    std::size_t m_nBlocksPerChunk;
    std::size_t m_nMaxBlocks;
    std::size_t m_nUsed = 0;
    FreeBlock* m_pFree = nullptr;
    std::vector<void*> m_Chunks;
    mutable std::mutex m_Mutex;
};
