#include "FrameClient.h"

#include "FrameScan.h"

namespace k7frame {

FrameClient::FrameClient(const FramePrinter& printer) : m_Printer(printer) {}

void FrameClient::PacketParsing(k7NetworkPacket* packet) {
    ++m_nFrames;
    m_Printer.Print("received frame " + std::to_string(m_nFrames), m_nOffset, packet->GetPacketBuffer(),
                    packet->GetPacketSize());
    m_nOffset += static_cast<uint64_t>(packet->GetPacketSize());
}

// The frames before position 0 are delivered; whole frames still at the front of the buffer were
// delivered in this same read (the socket closes before moving the rest down). What follows them
// is the frame that could not be taken.
void FrameClient::DisConnect() {
    if (IsConnected() && m_FramingProblem.empty()) {
        size_t position = 0;
        size_t held = static_cast<size_t>(m_nRecvSize);
        while (position < held) {
            FrameScan scan = FrameScan::At(m_RecvBuffer + position, held - position);
            if (scan.kind != FrameScan::kWhole) {
                m_FramingProblem = scan.Problem(m_nOffset, held - position);
                break;
            }
            position += static_cast<size_t>(scan.frameSize);
        }
    }
    k7NetworkClientSocket::DisConnect();
}

}  // namespace k7frame
