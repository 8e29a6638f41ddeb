// The packet client socket of `k7frame send`: prints every frame the server sends back and, when
// the connection ends, tells a framing fault (an over-long size word, a frame cut by the close)
// from a plain close.
//
// Used on the thread that polls it (SelectEvent); the printer is not shared with other threads.
#pragma once
#include <cstdint>
#include <string>

#include "FramePrinter.h"
#include "k7Network/k7Network.h"

namespace k7frame {

class FrameClient : public k7NetworkClientSocket {
public:
    explicit FrameClient(const FramePrinter& printer);

    void PacketParsing(k7NetworkPacket* packet) override;
    // Every close passes here, including the socket's own on a bad size word: the held bytes
    // still tell why.
    void DisConnect() override;

    int Frames() const { return m_nFrames; }
    // Empty, or what was wrong with the stream when the connection ended.
    const std::string& FramingProblem() const { return m_FramingProblem; }

private:
    const FramePrinter& m_Printer;
    int m_nFrames = 0;
    uint64_t m_nOffset = 0;  // stream bytes of the frames delivered so far
    std::string m_FramingProblem;
};

}  // namespace k7frame
