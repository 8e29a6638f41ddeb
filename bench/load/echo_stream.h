// EchoStream: the frames one connection sends and the check of what comes back.
//
// Frame (little-endian): size word = data length (scramble flag clear), protocol id, then the data:
// connection id (4 bytes), sequence number (4 bytes), filler derived from both. The server must
// return every frame unchanged and in order, so the next echo must equal the frame with the
// oldest sequence number in flight, byte for byte. Send times are kept in a ring of `depth`
// slots for the latency. Owned by one connection of one load thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "load_stats.h"

class EchoStream {
public:
    EchoStream(uint32_t id, int frameSize, int depth);

    // Writes the frame for (id, sequence) into out (frameSize bytes).
    static void BuildFrame(char* out, int frameSize, uint32_t id, uint32_t sequence);

    // Appends the next frame to out, stamped with now. Only when InFlight() < depth.
    void AppendNext(std::vector<char>& out, LoadClock::time_point now);
    // Writes the next frame into out (frameSize bytes), stamped with now.
    void WriteNext(char* out, LoadClock::time_point now);

    // Checks one echoed frame (length from its size word). On success records it (when now lies in
    // the window) and returns true; a mismatch is recorded as an error and returns false: the
    // stream is no longer trusted.
    bool CheckEcho(const char* frame, int length, LoadClock::time_point now, const LoadWindow& window,
                   LoadStats& stats);

    int InFlight() const { return static_cast<int>(m_NextSend - m_NextEcho); }
    int Depth() const { return m_Depth; }
    int FrameSize() const { return m_FrameSize; }
    uint32_t Id() const { return m_Id; }

private:
    std::string Describe(const char* frame, int length) const;

    uint32_t m_Id;
    int m_FrameSize;
    int m_Depth;
    uint32_t m_NextSend = 0;
    uint32_t m_NextEcho = 0;
    std::vector<LoadClock::time_point> m_SentAt;  // ring, indexed by sequence % depth
    std::vector<char> m_Expected;                 // scratch for the expected frame
};
