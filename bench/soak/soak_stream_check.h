// StreamCheck: checks everything one client connection receives from the soak host. Every frame
// must carry the connection's own id (else its bytes crossed from another connection) and pass
// its check word and pattern; echoes must come back in the order sent, and host-stream frames in
// the host's order, without gaps; a reply or kick notice states how many of each the host sent,
// so frames lost just before the disconnect are counted too.
//
// One connection, one thread; Reset starts a new connection.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "soak_tally.h"

namespace soak {

class StreamCheck {
public:
    void Reset(uint32_t id);
    // Raw received bytes, cut into frames here. False once a size word makes the rest unreadable.
    bool OnBytes(const char* bytes, size_t length, ClientTally& tally);
    // One whole frame.
    void OnFrame(const char* frame, int length, ClientTally& tally);
    // An echo request of frameBytes went out.
    void Sent(int frameBytes) { m_Outstanding.push_back(frameBytes); }

    bool Welcomed() const { return m_bWelcomed; }
    bool Noticed() const { return m_bNoticed; }
    size_t Outstanding() const { return m_Outstanding.size(); }
    uint32_t HostFrames() const { return m_nHostNext; }
    // At an end without a notice: the echoes sent that never came back count as lost.
    void LoseOutstanding(ClientTally& tally);

private:
    void OnEcho(uint32_t seq, ClientTally& tally);
    void OnHost(uint32_t seq, ClientTally& tally);
    void OnNotice(uint32_t echoes, uint32_t hostFrames, ClientTally& tally);
    void LoseEchoes(uint32_t count, ClientTally& tally);

    uint32_t m_nId = 0;
    bool m_bWelcomed = false;
    bool m_bNoticed = false;
    uint32_t m_nEchoNext = 0;
    uint32_t m_nHostNext = 0;
    std::deque<int> m_Outstanding;  // sizes of echo requests not yet answered
    std::string m_Held;             // bytes of a frame not yet whole
};

}  // namespace soak
