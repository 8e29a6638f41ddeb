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
    // An object holding no reference, with no pool.
    k7ElementBase();
    // A new object: no reference and no pool, whatever other holds.
    k7ElementBase(const k7ElementBase& other);
    // Keeps this object's own count and pool.
    k7ElementBase& operator=(const k7ElementBase& other);

    // The metadata of the object's own class.
    virtual k7ClassMeta* GetMeta();
    // Destroyed by the last Release (or by delete for an object made with new that was never
    // referenced).
    virtual ~k7ElementBase();
    // Copies this object's fields into target; the library never calls it.
    virtual void CopyTo(k7ElementBase* target, K7_COPY_METHOD method);

    // Returns the count after the change.
    int AddRef();
    // Ends one reference; the last one destroys the object.
    int Release();
    // The references held now.
    int GetRefCount() const;

    // Records the pool the object came from, so that the last Release gives the memory back there.
    void __SetMemoryPool(k7MemoryPool* pool);
    // The pool the object came from, or null for the heap.
    k7MemoryPool* __GetMemoryPool() const;

    // Allocation gives null instead of throwing: a new-expression then yields null.
    static void* operator new(std::size_t size) noexcept;
    // Placement form: constructs at the given memory.
    static void* operator new(std::size_t size, void* at) noexcept;
    // Gives memory from operator new back to the heap.
    static void operator delete(void* p) noexcept;
    // Placement form: does nothing.
    static void operator delete(void* p, void* at) noexcept;

    // The class's metadata.
    static k7ClassMeta* GetClassMeta();

private:
    std::atomic<int> m_nRefCount;
    k7MemoryPool* m_pMemoryPool;
};
