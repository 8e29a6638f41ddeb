// k7List: a growable array of untyped pointers. The list does not own what it points to.
// Not thread-safe: one thread at a time, or the owner's lock.
#pragma once
#include <vector>
#include "k7Export.h"

class K7BASE_API k7List {
public:
    // An empty list; growBy is how many slots it grows by.
    explicit k7List(int growBy = 8);
    // A list of the same pointers.
    k7List(const k7List& other) = default;
    // Takes the same pointers as other.
    k7List& operator=(const k7List& other) = default;
    // Frees the array, not what its items point to.
    ~k7List();

    // The number of items.
    int GetCount() const { return static_cast<int>(m_Items.size()); }
    // Null for an index out of range.
    void* GetItem(int index) const;
    // Returns the index of the new item.
    int Add(void* item);
    // Inserts item before index (at the end when index is out of range); returns its index.
    int Insert(int index, void* item);
    // Returns 1 if an item was removed.
    int RemoveAt(int index);
    // Removes the first occurrence of item; 1 if one was removed.
    int Remove(void* item);
    // The index of the first occurrence of item, or -1.
    int Find(void* item) const;
    // Empties the list.
    void RemoveAll() { m_Items.clear(); }

private:
    int m_nGrowBy;
    std::vector<void*> m_Items;
};
