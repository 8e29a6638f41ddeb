/*
 * Counts errors and folds the load threads' statistics into one total, keeping only the first few
 * error texts.
 */
#include "load_stats.h"

namespace {
constexpr size_t kMaxSamples = 8;
}

void LoadStats::AddError(std::string what) {
    // Counted even when the samples are full.
    ++errors;
    if (errorSamples.size() < kMaxSamples) errorSamples.push_back(std::move(what));
}

void LoadStats::Merge(const LoadStats& other) {
    messages += other.messages;
    bytes += other.bytes;
    errors += other.errors;
    closedStreams += other.closedStreams;
    latency.Merge(other.latency);
    for (const auto& s : other.errorSamples)
        if (errorSamples.size() < kMaxSamples) errorSamples.push_back(s);
}
