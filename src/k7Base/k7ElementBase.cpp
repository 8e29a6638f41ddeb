/*
 * Counts references to objects and frees each one when its count returns to zero. A new object or
 * a copy starts at zero, so its first holder must call AddRef before any Release. Memory comes
 * from the aligned heap or from a pool set on the object.
 */
#include "k7Base/k7ElementBase.h"

#include <cstdlib>
#include <new>

#include "k7Base/k7Factory.h"
#include "k7Base/k7MemoryPool.h"

k7ElementBase::k7ElementBase() : m_nRefCount(0), m_pMemoryPool(nullptr) {}

// A copy is a distinct object: it has its own (zero) count and was not taken from the pool.
k7ElementBase::k7ElementBase(const k7ElementBase&) : m_nRefCount(0), m_pMemoryPool(nullptr) {}

// Assignment leaves the target's own count and pool as they are.
k7ElementBase& k7ElementBase::operator=(const k7ElementBase&) { return *this; }

k7ElementBase::~k7ElementBase() = default;

void k7ElementBase::CopyTo(k7ElementBase*, K7_COPY_METHOD) {}

int k7ElementBase::AddRef() { return m_nRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int k7ElementBase::Release() {
    int left = m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0)
        return left;
    // The pool is read before the destructor runs, because the member must not be touched
    // afterwards.
    if (k7MemoryPool* pool = m_pMemoryPool) {
        this->~k7ElementBase();
        pool->Free(this);
    } else {
        delete this;
    }
    return 0;
}

int k7ElementBase::GetRefCount() const { return m_nRefCount.load(std::memory_order_relaxed); }

void k7ElementBase::__SetMemoryPool(k7MemoryPool* pool) { m_pMemoryPool = pool; }

k7MemoryPool* k7ElementBase::__GetMemoryPool() const { return m_pMemoryPool; }

void* k7ElementBase::operator new(std::size_t size) noexcept {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes
    // become 32.
    return std::aligned_alloc(16, (size + 15) & ~std::size_t(15));
}

void* k7ElementBase::operator new(std::size_t, void* at) noexcept { return at; }

void k7ElementBase::operator delete(void* p) noexcept { std::free(p); }

void k7ElementBase::operator delete(void*, void*) noexcept {}
