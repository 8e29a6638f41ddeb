// k7mem: tagged allocation. Every block records the source position that allocated it, so a leak
// names its place: GetLiveCount tells how many blocks from a file (or file and line) are alive.
// Blocks are aligned to at least 16 bytes. Thread-safe.
#pragma once
#include <cstddef>
#include "k7Export.h"

class K7BASE_API k7mem {
public:
    // flags is not interpreted; align is raised to 16 when smaller. Null when out of memory.
    static void* Alloc(std::size_t size, int flags, std::size_t align, const char* file, int line);
    // p must come from Alloc and must not be null.
    static void Free(void* p, const char* file, int line);

    // Live blocks allocated from file (basename compare) and, when line > 0, that line.
    static int GetLiveCount(const char* file, int line = 0);
    // Live blocks from every place.
    static int GetLiveTotal();
};

// Allocates size bytes tagged with the caller's source position.
#define K7_ALLOC(size) k7mem::Alloc((size), 0, 16, __FILE__, __LINE__)
// Frees a block from K7_ALLOC or k7mem::Alloc.
#define K7_FREE(p) k7mem::Free((p), __FILE__, __LINE__)
