// k7ElementBase: the reference-counted root of every engine object.
//
// An object is born with no reference; the factories add the first one. Release() of the last
// reference destroys the object and gives its memory back to where it came from (the heap or the
// memory pool recorded with __SetMemoryPool). The count is atomic: AddRef/Release may be called
// from any thread. A copy is a new object: it starts with no reference and no pool.
#pragma once
#include <atomic>
#include <cstddef>
#include "k7Export.h"
#include "k7Types.h"

class k7ClassMeta;
class k7MemoryPool;

class K7BASE_API k7ElementBase {
public:
    k7ElementBase();
    k7ElementBase(const k7ElementBase& other);
    k7ElementBase& operator=(const k7ElementBase& other);

    virtual k7ClassMeta* GetMeta();
    virtual ~k7ElementBase();
    virtual void CopyTo(k7ElementBase* target, K7_COPY_METHOD method);

    // Returns the count after the change.
    int AddRef();
    int Release();
    int GetRefCount() const;

    void __SetMemoryPool(k7MemoryPool* pool);
    k7MemoryPool* __GetMemoryPool() const;

    // Allocation gives null instead of throwing: a new-expression then yields null.
    static void* operator new(std::size_t size) noexcept;
    static void* operator new(std::size_t size, void* at) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, void* at) noexcept;

    static k7ClassMeta* GetClassMeta();

private:
    std::atomic<int> m_nRefCount;
    k7MemoryPool* m_pMemoryPool;
};
