// Plain members that several server threads share (a session's socket and state, a table slot,
// a run flag) are read and written through these, as whole atomic words.
#pragma once
#include <atomic>

template <class T>
inline T LoadWord(T& word) {
    return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}

template <class T>
inline void StoreWord(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
