// k7List: a growable array of untyped pointers. The list does not own what it points to.
// Not thread-safe: one thread at a time, or the owner's lock.
#pragma once
#include <vector>
#include "k7Export.h"

class K7BASE_API k7List {
public:
    explicit k7List(int growBy = 8);
    k7List(const k7List& other) = default;
    k7List& operator=(const k7List& other) = default;
    ~k7List();

    int GetCount() const { return static_cast<int>(m_Items.size()); }
    // Null for an index out of range.
    void* GetItem(int index) const;
    // Returns the index of the new item.
    int Add(void* item);
    int Insert(int index, void* item);
    // Returns 1 if an item was removed.
    int RemoveAt(int index);
    int Remove(void* item);
    int Find(void* item) const;
    void RemoveAll() { m_Items.clear(); }

private:
    int m_nGrowBy;
    std::vector<void*> m_Items;
};
