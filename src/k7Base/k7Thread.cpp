/*
 * Runs one std::thread at a time through three hooks: BeforeRunning, OnRunning, AfterRunning.
 * Create starts it, Terminate sets a flag and opens the gate, and WaitForFinish joins. Suspend and
 * Resume only close and open the gate, so they hold back just a body that waits on it.
 */
#include "k7Base/k7Thread.h"

#include <pthread.h>

#include <cstring>

#include "k7Base/k7String.h"

k7Thread::k7Thread() : m_hThread(new k7Event(true)) { m_szName[0] = 0; }

// A copy never shares the source's thread or gate.
k7Thread::k7Thread(const k7Thread& other)
    : k7ElementBase(other), m_hThread(new k7Event(true)), m_nPriority(other.m_nPriority) {
    k7String::NCopy(m_szName, other.m_szName, sizeof(m_szName));
}

k7Thread& k7Thread::operator=(const k7Thread& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        m_nPriority = other.m_nPriority;
        k7String::NCopy(m_szName, other.m_szName, sizeof(m_szName));
    }
    return *this;
}

k7Thread::~k7Thread() {
    // Join first: the thread may still use the gate.
    WaitForFinish();
    delete m_hThread;
}

int k7Thread::Create(const char* name, void*, unsigned int, void* arg, int) {
    // A finished thread stays joinable until joined, so WaitForFinish must come before another
    // Create.
    if (m_Thread.joinable())
        return 0;
    k7String::NCopy(m_szName, name ? name : "", sizeof(m_szName));
    m_bTerminate.store(false, std::memory_order_release);
    // Set before the thread starts, or a quick Run could clear it first and leave it stuck at
    // true.
    m_bRunning.store(true, std::memory_order_release);
    try {
        m_Thread = std::thread(&k7Thread::Run, this, arg);
    } catch (...) {
        m_bRunning.store(false, std::memory_order_release);
        return 0;
    }
    return 1;
}

void k7Thread::Run(void* arg) {
    char shortName[16];  // the system keeps at most 15 characters
    k7String::NCopy(shortName, m_szName, sizeof(shortName));
    pthread_setname_np(pthread_self(), shortName);
    BeforeRunning(arg);
    m_nExitCode = OnRunning(arg);
    AfterRunning(arg);
    m_bRunning.store(false, std::memory_order_release);
}

int k7Thread::Suspend() {
    m_hThread->Reset();
    return 1;
}

int k7Thread::Resume() {
    m_hThread->Set();
    return 1;
}

int k7Thread::Terminate(bool wait) {
    // The flag is stored before the gate opens, so a body woken by the gate can see it set.
    m_bTerminate.store(true, std::memory_order_release);
    m_hThread->Set();
    return wait ? WaitForFinish() : 1;
}

int k7Thread::WaitForFinish() {
    // Never started or already joined.
    if (!m_Thread.joinable())
        return 1;
    if (m_Thread.get_id() == std::this_thread::get_id())
        return 0;  // a thread cannot wait for itself
    m_Thread.join();
    return 1;
}

// Thread priorities need privileges on Linux; the value is kept for the host to read back.
int k7Thread::SetPriority(int priority) {
    m_nPriority = priority;
    return 1;
}

void k7Thread::BeforeRunning(void*) {}

unsigned int k7Thread::OnRunning(void*) { return 0; }

void k7Thread::AfterRunning(void*) {}
