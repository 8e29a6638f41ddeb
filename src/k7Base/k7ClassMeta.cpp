/*
 * Keeps one process-wide table from class name to metadata and, in each metadata object, a map of
 * concrete classes by type and a memory pool pointer. Register enters an object in the table,
 * FindRegistered looks it up and the destructor takes it out. The table has its own mutex; each
 * object's m_Mutex guards its map and pool pointer.
 */
#include "k7Base/k7ClassMeta.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace {
// Registry of metadata by class name. Function-local so that it exists before any static
// metadata object registers itself.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, k7ClassMeta*> byName;
};
Registry& GetRegistry() {
    static Registry* registry = new Registry;  // never destroyed: metadata may unregister at exit
    return *registry;
}
}  // namespace

k7ClassMeta::k7ClassMeta(int instanceSize, const char* className, const char* baseClassName, int)
    : m_nInstanceSize(instanceSize), m_szClassName(className), m_szBaseClassName(baseClassName) {}

k7ClassMeta::~k7ClassMeta() {
    if (!m_bRegistered)
        return;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.byName.find(m_szClassName);
    // A later Register under the same name replaces the entry, so an object erases it only while
    // the table still points to itself.
    if (it != registry.byName.end() && it->second == this)
        registry.byName.erase(it);
}

void k7ClassMeta::Register() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.byName[m_szClassName] = this;
    m_bRegistered = true;
}

bool k7ClassMeta::IsRegistered() const {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return m_bRegistered;
}

k7ClassMeta* k7ClassMeta::FindRegistered(const char* className) {
    if (!className)
        return nullptr;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.byName.find(className);
    return it == registry.byName.end() ? nullptr : it->second;
}

// Passing null or this object removes the entry for type, so the map never refers back to its
// owner.
void k7ClassMeta::SetConcreteClass(k7ClassMeta* concrete, int type) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (concrete && concrete != this)
        m_ConcreteClasses[type] = concrete;
    else
        m_ConcreteClasses.erase(type);
}

// An empty map gives this object; a type without an entry gives the map's first one. With only
// type 3 set, asking for 7 returns the class of type 3.
k7ClassMeta* k7ClassMeta::GetConcreteClass(int type) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_ConcreteClasses.empty())
        return this;
    auto it = m_ConcreteClasses.find(type);
    return it != m_ConcreteClasses.end() ? it->second : m_ConcreteClasses.begin()->second;
}

bool k7ClassMeta::HasConcreteClass() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_ConcreteClasses.empty();
}

void k7ClassMeta::SetMemoryPool(k7MemoryPool* pool) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pMemoryPool = pool;
}

k7MemoryPool* k7ClassMeta::GetMemoryPool() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_pMemoryPool;
}
