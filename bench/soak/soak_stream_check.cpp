/*
 * Cuts one connection's received bytes into frames and tallies where they depart from the expected
 * sequence. OnBytes holds partial frames and passes whole ones to OnFrame, which validates them
 * and hands them to the echo, host or notice handler. Those compare each number with the next one
 * expected: a higher number means the gap was lost, a lower one counts as reordered. Reset must
 * run before a new connection's bytes, or old counters and held bytes would carry over.
 */
#include "soak_stream_check.h"

#include "soak_wire.h"

namespace soak {

void StreamCheck::Reset(uint32_t id) {
    m_nId = id;
    m_bWelcomed = m_bNoticed = false;
    m_nEchoNext = m_nHostNext = 0;
    m_Outstanding.clear();
    m_Held.clear();
}

bool StreamCheck::OnBytes(const char* bytes, size_t length, ClientTally& tally) {
    m_Held.append(bytes, length);
    size_t position = 0;
    while (m_Held.size() - position >= static_cast<size_t>(kHeaderBytes)) {
        int frame = AnnouncedFrameBytes(m_Held.data() + position);
        // Without a usable size the next frame's start is unknown, so the held bytes are dropped
        // and the caller is told.
        if (frame < kHeaderBytes + kMinData || frame > kMaxFrame) {
            tally.Add(kCorrupt);
            m_Held.clear();
            return false;
        }
        if (m_Held.size() - position < static_cast<size_t>(frame))
            break;
        OnFrame(m_Held.data() + position, frame, tally);
        position += static_cast<size_t>(frame);
    }
    m_Held.erase(0, position);
    return true;
}

void StreamCheck::OnFrame(const char* bytes, int length, ClientTally& tally) {
    Frame frame;
    FrameFault fault = ParseFrame(bytes, length, &frame);
    if (fault == FrameFault::Size) {
        tally.Add(kCorrupt);
        return;
    }
    if (frame.id != m_nId) {  // checked before the rest: a crossed frame is whole but not ours
        tally.Add(kCrossedFrames);
        tally.Add(kCrossedBytes, length);
        return;
    }
    if (fault != FrameFault::None) {
        tally.Add(kCorrupt);
        return;
    }
    tally.Add(kFrames);
    tally.Add(kBytes, length);
    // Frames after a notice still count in the totals but skip the sequence checks, which the
    // notice has settled.
    if (m_bNoticed) {
        tally.Add(kAfterNotice);
        return;
    }
    switch (frame.proto) {
    case kWelcome:
        if (m_bWelcomed)
            tally.Add(kReordered);
        m_bWelcomed = true;
        tally.Add(kWelcomed);
        break;
    case kEcho:
    case kRelay:
        OnEcho(frame.seq, tally);
        break;
    case kHost:
        if (frame.aux == kBurstPart)
            tally.Add(kBurstFrames);
        OnHost(frame.seq, tally);
        break;
    case kByeReply:
        tally.Add(kByeReplied);
        OnNotice(frame.seq, frame.aux, tally);
        break;
    case kKick:
        tally.Add(kKickNoticed);
        OnNotice(frame.seq, frame.aux, tally);
        break;
    default:
        tally.Add(kCorrupt);
    }
}

// Drops the oldest outstanding sizes first. With 3 expected and echo 5 arriving, two are lost, 5
// becomes expected, and OnEcho then moves on to 6.
void StreamCheck::LoseEchoes(uint32_t count, ClientTally& tally) {
    for (uint32_t i = 0; i < count; ++i) {
        tally.Add(kLostFrames);
        if (!m_Outstanding.empty()) {
            tally.Add(kLostBytes, m_Outstanding.front());
            m_Outstanding.pop_front();
        }
    }
    m_nEchoNext += count;
}

void StreamCheck::OnEcho(uint32_t seq, ClientTally& tally) {
    if (seq < m_nEchoNext) {
        tally.Add(kReordered);
        return;
    }
    LoseEchoes(seq - m_nEchoNext, tally);
    if (!m_Outstanding.empty())
        m_Outstanding.pop_front();
    ++m_nEchoNext;
}

void StreamCheck::OnHost(uint32_t seq, ClientTally& tally) {
    if (seq < m_nHostNext) {
        tally.Add(kReordered);
        return;
    }
    // Adds zero when in order; with 4 expected, frame 7 adds three losses (4, 5, 6).
    tally.Add(kLostFrames, seq - m_nHostNext);
    m_nHostNext = seq + 1;
}

// Sequences start at 0, so the next expected number equals the count accounted for and compares
// directly with the host's totals.
void StreamCheck::OnNotice(uint32_t echoes, uint32_t hostFrames, ClientTally& tally) {
    m_bNoticed = true;
    if (echoes < m_nEchoNext || hostFrames < m_nHostNext)
        tally.Add(kReordered);
    if (echoes > m_nEchoNext)
        LoseEchoes(echoes - m_nEchoNext, tally);
    if (hostFrames > m_nHostNext)
        tally.Add(kLostFrames, hostFrames - m_nHostNext);
    m_nHostNext = hostFrames;
}

void StreamCheck::LoseOutstanding(ClientTally& tally) { LoseEchoes(static_cast<uint32_t>(m_Outstanding.size()), tally); }

}  // namespace soak
