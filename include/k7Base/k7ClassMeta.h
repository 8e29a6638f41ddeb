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
    k7ClassMeta(int instanceSize, const char* className, const char* baseClassName, int reserved);
    virtual ~k7ClassMeta();
    k7ClassMeta(const k7ClassMeta&) = delete;
    k7ClassMeta& operator=(const k7ClassMeta&) = delete;

    virtual k7ElementBase* CreateInstance(int type) = 0;
    virtual k7ElementBase* CreateInstanceAt(void* memory, int type) = 0;

    // Adds this metadata to the registry of names; registering twice is harmless.
    void Register();
    bool IsRegistered() const;
    static k7ClassMeta* FindRegistered(const char* className);

    void SetConcreteClass(k7ClassMeta* concrete, int type);
    // The concrete class for type; for a type without one, the concrete class of the lowest type
    // that has one; this metadata itself when none is set at all.
    k7ClassMeta* GetConcreteClass(int type);
    bool HasConcreteClass() const;

    void SetMemoryPool(k7MemoryPool* pool);
    k7MemoryPool* GetMemoryPool() const;

    int GetInstanceSize() const { return m_nInstanceSize; }
    const char* GetClassName() const { return m_szClassName; }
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
