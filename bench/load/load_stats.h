// LoadWindow: when the warm-up ends and the measured time ends (fixed before the load starts).
// LoadStats: what one load thread counted; each thread owns one, main merges them at the end.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "latency_histogram.h"

using LoadClock = std::chrono::steady_clock;

struct LoadWindow {
    LoadClock::time_point measureFrom;
    LoadClock::time_point end;

    bool Measuring(LoadClock::time_point now) const { return now >= measureFrom && now < end; }
    bool Over(LoadClock::time_point now) const { return now >= end; }
};

struct LoadStats {
    uint64_t messages = 0;       // echoes received inside the window
    uint64_t bytes = 0;          // their bytes
    uint64_t errors = 0;         // mismatched echoes, lost connections, failed sends (any time)
    uint64_t closedStreams = 0;  // connections given up after an error
    LatencyHistogram latency;    // send-to-echo time of the measured echoes
    std::vector<std::string> errorSamples;

    void AddError(std::string what);
    void Merge(const LoadStats& other);
};
