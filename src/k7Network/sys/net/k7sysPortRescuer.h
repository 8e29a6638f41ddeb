// The rescue of a worker held in a handler (private to the layer).
//
// A completion port of several pollers (k7sysPortCore.h) keeps each socket on one worker's
// poller; a worker that a handler holds (a database call, a long parse) must not hold up the
// other sockets of its set. While some worker is out of the port, the rescuer thread ("k7Rescue")
// looks every kRescueTickNs; a poller none of whose threads has been in the port for
// kRescueAfterNs is taken over (PortCore::TakeOver): its queue and its ready sockets go to the
// shared queue, and an idle worker is woken for them. Workers on their way out of the port look
// too, one of them every kWorkerLookEveryNs (k7sysPortThread.h), so that a held poller is seen as soon by the workers
// still coming and going; while they look, the rescuer ticks only every kRescuerRestNs, so that
// a busy port's workers are seldom interrupted by it (its wake takes a core they run on). It
// looks at its short tick again once no worker has looked for a tick: held pollers are then
// rescued within kRescueAfterNs + kRescuerRestNs at worst. Its tick is a timed sleep, so a busy
// port's workers never share a lock or a futex with it. After kRescuerIdleNs without a worker
// out of the port the rescuer sleeps until a worker leaves it, so an idle port costs nothing.
//
// Ownership and threads: one per port of more than one poller, owned by its PortCore and ended
// (its thread joined) before the port's other parts. NoteLeft is called by every thread leaving
// the port's dequeue, and makes that thread's looks; the rest runs on the rescuer's own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace k7sys {

class PortCore;
struct Poller;

class PortRescuer {
public:
    explicit PortRescuer(PortCore& port);  // starts the thread
    ~PortRescuer();                        // stops it and waits for it (up to one tick, kRescuerRestNs)
    PortRescuer(const PortRescuer&) = delete;
    PortRescuer& operator=(const PortRescuer&) = delete;

    // A thread leaves the port's dequeue for home: looks for held pollers when its turn has come,
    // and wakes the rescuer when it sleeps (one load while it is awake).
    void NoteLeft(Poller& home);

private:
    static constexpr int64_t kRescueTickNs = 2 * 1000 * 1000;
    static constexpr int64_t kRescueAfterNs = 2 * 1000 * 1000;
    static constexpr int64_t kRescuerIdleNs = 20 * 1000 * 1000;  // then the rescuer sleeps until a worker leaves
    static constexpr int64_t kRescuerRestNs = 10 * 1000 * 1000;  // the tick while workers look

    void Run();
    // Takes over every poller held too long; whether some worker is out of the port, or left it
    // since the last look (seen).
    bool AnyWorkerActive(std::vector<int64_t>& seen);
    // Takes over the pollers none of whose threads has been in the port for kRescueAfterNs at
    // now; whether it took one. Out of the port (the poller's count says) is read before the
    // time it was left.
    bool RescueHeld(int64_t now, std::vector<int64_t>* seen, bool* active);

    PortCore& m_Port;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAwake{true};  // false while the rescuer sleeps until a worker leaves
    std::atomic<int64_t> m_nLookedNs{0};  // when a worker last looked for held pollers
    std::thread m_Thread;
};

}  // namespace k7sys
