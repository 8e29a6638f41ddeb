#include "k7Base/k7mem.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {
struct Origin {
    const char* file;
    int line;
};

// Live blocks and where they were allocated. Allocation through k7mem is for arrays and buffers
// made at set-up time, never per message, so one map under one lock is cheap enough.
struct LiveTable {
    std::mutex mutex;
    std::unordered_map<void*, Origin> blocks;
};

LiveTable& Live() {
    static LiveTable* table = new LiveTable;  // outlives every static destructor that frees
    return *table;
}

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

void* k7mem::Alloc(std::size_t size, int, std::size_t align, const char* file, int line) {
    if (align < 16)
        align = 16;
    if (align & (align - 1))
        return nullptr;
    std::size_t rounded = (size + align - 1) & ~(align - 1);
    void* p = std::aligned_alloc(align, rounded ? rounded : align);
    if (!p)
        return nullptr;
    LiveTable& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.blocks[p] = Origin{file ? file : "", line};
    return p;
}

void k7mem::Free(void* p, const char*, int) {
    {
        LiveTable& live = Live();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.blocks.erase(p);
    }
    std::free(p);
}

int k7mem::GetLiveCount(const char* file, int line) {
    LiveTable& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    int count = 0;
    for (const auto& [p, origin] : live.blocks)
        if (std::strcmp(BaseName(origin.file), BaseName(file)) == 0 && (line <= 0 || origin.line == line))
            ++count;
    return count;
}

int k7mem::GetLiveTotal() {
    LiveTable& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    return static_cast<int>(live.blocks.size());
}
