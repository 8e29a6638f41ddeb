/*
 * Each frame is computed from connection id, sequence number and size alone, so no sent bytes are
 * kept: checking an echo rebuilds the expected frame and compares. Sending advances m_NextSend and
 * a good echo advances m_NextEcho; their distance is the number in flight. Nothing here locks.
 */
#include "echo_stream.h"

#include <cstdio>
#include <cstring>

namespace {

void PutU16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

void PutU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

EchoStream::EchoStream(uint32_t id, int frameSize, int depth)
    : m_Id(id), m_FrameSize(frameSize), m_Depth(depth), m_SentAt(static_cast<size_t>(depth)),
      m_Expected(static_cast<size_t>(frameSize)) {}

// Needs a frameSize of at least 12, as the first 12 bytes are written unconditionally. A 64-byte
// frame gets size word 60.
void EchoStream::BuildFrame(char* out, int frameSize, uint32_t id, uint32_t sequence) {
    PutU16(out, static_cast<uint16_t>(frameSize - 4));
    PutU16(out + 2, static_cast<uint16_t>((id * 7u + sequence) & 0x7FFF));
    PutU32(out + 4, id);
    PutU32(out + 8, sequence);
    uint32_t x = (id * 0x9E3779B1u) ^ (sequence * 0x85EBCA77u) ^ 0x2545F491u;
    for (int i = 12; i < frameSize; ++i) {
        x = x * 1664525u + 1013904223u;  // LCG: every byte differs between neighbouring frames
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        out[i] = static_cast<char>(x >> 24);
    }
}

void EchoStream::WriteNext(char* out, LoadClock::time_point now) {
    BuildFrame(out, m_FrameSize, m_Id, m_NextSend);
    // With depth 4, sequence 5 reuses slot 1, so sequence 1 must have been echoed by then or its
    // send time is lost.
    m_SentAt[m_NextSend % static_cast<uint32_t>(m_Depth)] = now;
    ++m_NextSend;
}

void EchoStream::AppendNext(std::vector<char>& out, LoadClock::time_point now) {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(m_FrameSize));
    // resize can move the storage, so the pointer is taken only after it.
    WriteNext(out.data() + at, now);
}

bool EchoStream::CheckEcho(const char* frame, int length, LoadClock::time_point now,
                           const LoadWindow& window, LoadStats& stats) {
    // Built before both checks because Describe compares against it in either failure.
    BuildFrame(m_Expected.data(), m_FrameSize, m_Id, m_NextEcho);
    if (InFlight() == 0) {
        stats.AddError("connection " + std::to_string(m_Id) + ": echo of a frame never sent (" +
                       Describe(frame, length) + ")");
        return false;
    }
    // The length test goes first so that memcmp stays within m_Expected.
    if (length != m_FrameSize || std::memcmp(frame, m_Expected.data(), static_cast<size_t>(length)) != 0) {
        stats.AddError("connection " + std::to_string(m_Id) + ": expected frame " +
                       std::to_string(m_NextEcho) + ", got " + Describe(frame, length));
        return false;
    }
    // Echoes outside the window are still verified and advance the sequence, but are not counted.
    if (window.Measuring(now)) {
        auto sentAt = m_SentAt[m_NextEcho % static_cast<uint32_t>(m_Depth)];
        stats.latency.Record(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sentAt).count()));
        ++stats.messages;
        stats.bytes += static_cast<uint64_t>(length);
    }
    ++m_NextEcho;
    return true;
}

std::string EchoStream::Describe(const char* frame, int length) const {
    auto byte = [frame](int i) { return static_cast<unsigned>(static_cast<unsigned char>(frame[i])); };
    auto u32 = [&](int at) { return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24; };
    char text[160];
    if (length < 12) {
        std::snprintf(text, sizeof(text), "a %d-byte frame", length);
    } else {
        // Stays -1 when the bytes compared all match.
        int firstBad = -1;
        for (int i = 0; i < length && i < m_FrameSize && firstBad < 0; ++i)
            if (frame[i] != m_Expected[static_cast<size_t>(i)]) firstBad = i;
        std::snprintf(text, sizeof(text), "a %d-byte frame of connection %u sequence %u (first differing byte %d)",
                      length, u32(4), u32(8), firstBad);
    }
    return text;
}
