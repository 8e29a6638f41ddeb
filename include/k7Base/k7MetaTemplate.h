// k7MetaTemplate<T>: the metadata object of class T, creating T through its default constructor.
//
// Creation follows one rule for every class: a concrete class set on the metadata wins; else a
// memory pool gives the memory; else the heap through k7ElementBase's operator new. A constructor
// that throws gives its memory back and the exception reaches the caller.
#pragma once
#include <new>
#include "k7ClassMeta.h"
#include "k7ElementBase.h"
#include "k7MemoryPool.h"

template <class T>
class k7MetaTemplate : public k7ClassMeta {
    // Gives the memory back when a constructor throws on the way out; no try/catch, so the
    // header builds with and without exceptions.
    struct MemoryGuard {
        void* memory;
        k7MemoryPool* pool;
        ~MemoryGuard() {
            if (!memory)
                return;
            if (pool)
                pool->Free(memory);
            else
                k7ElementBase::operator delete(memory);
        }
    };

public:
    // The metadata of T, as K7_DEFINE_META makes it.
    k7MetaTemplate(int instanceSize, const char* className, const char* baseClassName, int reserved)
        : k7ClassMeta(instanceSize, className, baseClassName, reserved) {}

    // Creates a T (or the concrete class for type) by the rule above; null when out of memory or
    // the pool is full.
    k7ElementBase* CreateInstance(int type) override {
        if (HasConcreteClass())
            return GetConcreteClass(type)->CreateInstance(0);
        if (k7MemoryPool* pool = GetMemoryPool()) {
            void* memory = pool->Alloc(GetInstanceSize(), 0, 0);
            if (!memory)
                return nullptr;
            MemoryGuard guard{memory, pool};
            k7ElementBase* object = CreateInstanceAt(memory, 0);
            guard.memory = nullptr;
            object->__SetMemoryPool(pool);
            return object;
        }
        void* memory = k7ElementBase::operator new(sizeof(T));
        if (!memory)
            return nullptr;
        MemoryGuard guard{memory, nullptr};
        k7ElementBase* object = ::new (memory) T();
        guard.memory = nullptr;
        return object;
    }

    // Constructs a T (or the concrete class for type) in memory; null for null memory.
    k7ElementBase* CreateInstanceAt(void* memory, int type) override {
        if (HasConcreteClass())
            return GetConcreteClass(type)->CreateInstanceAt(memory, 0);
        if (!memory)
            return nullptr;
        return ::new (memory) T();  // a throwing constructor leaves the caller's memory to the caller
    }
};
