// What the clients of one client-process thread share: the options, the thread's epoll set, its
// tally and random numbers, the process-wide id counter and the end of the run.
#pragma once
#include <atomic>
#include <cstdint>
#include <random>

#include "soak_client_script.h"
#include "soak_options.h"
#include "soak_tally.h"

namespace soak {

struct ClientContext {
    const SoakOptions& options;
    std::atomic<uint32_t>& nextId;
    int epoll = -1;
    ClientTally tally;
    std::mt19937 rng;
    Clock::time_point stopAt;  // no new connection from then on; goodbyes are sent
    bool stopping = false;

    ClientContext(const SoakOptions& o, std::atomic<uint32_t>& ids, unsigned seed)
        : options(o), nextId(ids), rng(seed) {}
    uint32_t NewId() { return nextId.fetch_add(1); }
    Clock::duration HangLimit() const { return std::chrono::milliseconds(options.hangMs); }
    Clock::duration Backoff() { return std::chrono::milliseconds(10 + rng() % 90); }
};

}  // namespace soak
