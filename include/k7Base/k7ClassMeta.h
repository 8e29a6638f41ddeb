// k7ClassMeta: run-time description of a class, through which factories create its objects.
//
// One static metadata object exists per class (see k7MetaTemplate.h). A host may set derived
// classes as the concrete classes of a library class, one per type number, or give the class a
// memory pool; the factories then create the host's kind or take memory from the pool. Registered
// metadata can be found by name. Setting concrete classes and pools is meant for start-up; lookups
// are thread-safe.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include "k7Export.h"

class k7ElementBase;
class k7MemoryPool;

class K7BASE_API k7ClassMeta {
public:
    // Describes a class of instanceSize bytes named className, derived from the class named
    // baseClassName (empty for the root); reserved is not interpreted.
    k7ClassMeta(int instanceSize, const char* className, const char* baseClassName, int reserved);
    // Leaves the registry of names.
    virtual ~k7ClassMeta();
    k7ClassMeta(const k7ClassMeta&) = delete;
    k7ClassMeta& operator=(const k7ClassMeta&) = delete;

    // Creates an object of the concrete class for type (or of this class) on the heap or from the
    // pool; null when out of memory. The object holds no reference.
    virtual k7ElementBase* CreateInstance(int type) = 0;
    // Constructs an object of the concrete class for type (or of this class) in memory, which the
    // caller provides and keeps; null for null memory.
    virtual k7ElementBase* CreateInstanceAt(void* memory, int type) = 0;

    // Adds this metadata to the registry of names; registering twice is harmless.
    void Register();
    // True once Register has been called.
    bool IsRegistered() const;
    // The registered metadata of the class named className, or null.
    static k7ClassMeta* FindRegistered(const char* className);

    // Makes the factories create concrete (a class derived from this one) for type; null concrete
    // clears every type.
    void SetConcreteClass(k7ClassMeta* concrete, int type);
    // The concrete class for type; for a type without one, the concrete class of the lowest type
    // that has one; this metadata itself when none is set at all.
    k7ClassMeta* GetConcreteClass(int type);
    // True when any type has a concrete class.
    bool HasConcreteClass() const;

    // Takes the memory of new objects from pool (null: the heap again); the pool must outlive them.
    void SetMemoryPool(k7MemoryPool* pool);
    // The pool set with SetMemoryPool, or null.
    k7MemoryPool* GetMemoryPool() const;

    // Bytes of one object of the class.
    int GetInstanceSize() const { return m_nInstanceSize; }
    // The class's name.
    const char* GetClassName() const { return m_szClassName; }
    // The name of the class's base class.
    const char* GetBaseClassName() const { return m_szBaseClassName; }

private:
    int m_nInstanceSize;
    const char* m_szClassName;
    const char* m_szBaseClassName;
    bool m_bRegistered = false;
    k7MemoryPool* m_pMemoryPool = nullptr;
    std::map<int, k7ClassMeta*> m_ConcreteClasses;
    mutable std::mutex m_Mutex;
};
