/*
 * Holds untyped pointers in order, by index, and never frees what they point to.
 */
#include "k7Base/k7List.h"

#include <algorithm>

k7List::k7List(int growBy) : m_nGrowBy(growBy > 0 ? growBy : 8) {}

k7List::~k7List() = default;

void* k7List::GetItem(int index) const {
    if (index < 0 || index >= GetCount())
        return nullptr;
    return m_Items[index];
}

int k7List::Add(void* item) {
    // A full list reserves m_nGrowBy more places at once: 8 items with a step of 8 ask for room
    // for 16.
    if (m_Items.size() == m_Items.capacity())
        m_Items.reserve(m_Items.size() + m_nGrowBy);
    m_Items.push_back(item);
    return GetCount() - 1;
}

int k7List::Insert(int index, void* item) {
    // An index out of range appends instead of failing.
    if (index < 0 || index > GetCount())
        index = GetCount();
    m_Items.insert(m_Items.begin() + index, item);
    return index;
}

int k7List::RemoveAt(int index) {
    if (index < 0 || index >= GetCount())
        return 0;
    m_Items.erase(m_Items.begin() + index);
    return 1;
}

// Removes the first match only; for an absent item Find gives -1, which RemoveAt turns into 0.
int k7List::Remove(void* item) { return RemoveAt(Find(item)); }

int k7List::Find(void* item) const {
    auto it = std::find(m_Items.begin(), m_Items.end(), item);
    return it == m_Items.end() ? -1 : static_cast<int>(it - m_Items.begin());
}
