#include "sys/net/k7sysPortThread.h"

#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysGatherFlusher.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysThreadSlots.h"

namespace k7sys {

// One slot per thread that waits on a port: the key of the completion it is handling. Each on its
// own cache line: a worker stores its key twice per completion, and must not take the line of
// another worker's slot from it each time.
struct alignas(64) KeyInUse {
    std::atomic<ULONG_PTR> key{0};
};

namespace {

ThreadSlots<KeyInUse, 1024> g_KeysInUse;

}  // namespace

KeyInUseSlot::~KeyInUseSlot() {
    if (m_pKey) {
        m_pKey->key.store(0, std::memory_order_release);
        g_KeysInUse.Give(m_pKey);
    }
}

void KeyInUseSlot::Set(ULONG_PTR key) {
    if (!m_pKey && key != 0)
        m_pKey = g_KeysInUse.Take();
    if (m_pKey)
        m_pKey->key.store(key, std::memory_order_seq_cst);
}

PortThread::~PortThread() { SendGatheredWrites(); }

bool IsCompletionKeyInUse(ULONG_PTR key) {
    const int used = g_KeysInUse.Used();
    for (int i = 0; i < used; ++i)
        if (g_KeysInUse[i].key.load(std::memory_order_seq_cst) == key)
            return true;
    return false;
}

}  // namespace k7sys
