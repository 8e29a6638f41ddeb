// LatencyHistogram: log-linear histogram of durations in nanoseconds (under 1% bucket error),
// fixed size, no allocation per sample. One per load thread; merged at the end.
#pragma once
#include <array>
#include <bit>
#include <cstdint>

class LatencyHistogram {
public:
    void Record(uint64_t nanoseconds) {
        ++m_Buckets[IndexOf(nanoseconds)];
        ++m_Count;
        if (nanoseconds > m_Max) m_Max = nanoseconds;
    }

    void Merge(const LatencyHistogram& other) {
        for (size_t i = 0; i < m_Buckets.size(); ++i) m_Buckets[i] += other.m_Buckets[i];
        m_Count += other.m_Count;
        if (other.m_Max > m_Max) m_Max = other.m_Max;
    }

    uint64_t Count() const { return m_Count; }
    uint64_t Max() const { return m_Max; }

    // Value at quantile q (0..1], in nanoseconds; 0 when empty.
    uint64_t Quantile(double q) const {
        if (m_Count == 0) return 0;
        uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(m_Count) + 0.999999);
        if (rank == 0) rank = 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < m_Buckets.size(); ++i) {
            seen += m_Buckets[i];
            if (seen >= rank) return ValueOf(i) < m_Max ? ValueOf(i) : m_Max;
        }
        return m_Max;
    }

private:
    // Values below 128 have a bucket each; above, 64 buckets per power of two.
    static constexpr int kLinear = 128;
    static constexpr int kPerOctave = 64;
    static constexpr int kOctaves = 48;

    static size_t IndexOf(uint64_t v) {
        if (v < kLinear) return static_cast<size_t>(v);
        int msb = 63 - std::countl_zero(v);
        int shift = msb - 6;  // keeps the top 7 bits: 64..127
        size_t index = static_cast<size_t>(shift) * kPerOctave + static_cast<size_t>(v >> shift);
        return index < kBuckets ? index : kBuckets - 1;
    }

    static uint64_t ValueOf(size_t index) {
        if (index < kLinear) return index;
        int shift = static_cast<int>(index / kPerOctave) - 1;
        uint64_t top = index % kPerOctave + kPerOctave;
        return (top << shift) + ((uint64_t{1} << shift) >> 1);  // middle of the bucket
    }

    static constexpr size_t kBuckets = static_cast<size_t>(kOctaves) * kPerOctave + kLinear;
    std::array<uint64_t, kBuckets> m_Buckets{};
    uint64_t m_Count = 0;
    uint64_t m_Max = 0;
};
