/*
 * Follows one client connection from accept to close and reports it to the board. OnCreate resets
 * the counters and obtains a connection number, PacketParsing takes one frame off the front of the
 * received bytes per call, and OnDestroy prints the closing line. The frame count and stream
 * offset advance together, so a problem can be placed at its byte in the stream.
 */
#include "ListenSession.h"

#include <arpa/inet.h>

#include "FrameScan.h"

namespace k7frame {

ListenSession::ListenSession(ListenBoard* board, k7NetworkSessionManager* manager, bool echo)
    : m_pBoard(board), m_pManager(manager), m_bEcho(echo) {}

int ListenSession::OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) {
    // Sessions come from a pool and may serve one client after another, so nothing may carry over
    // from the last.
    m_nFrames = 0;
    m_nOffset = 0;
    m_bFramingReported = false;
    int created = k7NetworkSession::OnCreate(socket, peer);
    char text[64];
    std::string address = GetPeerText(text, sizeof(text)) ? text : GetIpString();
    if (address.find(':') != std::string::npos)
        address = "[" + address + "]";
    m_nConnection = m_pBoard->Connected(address + ":" + std::to_string(ntohs(m_nPort)));
    return created;
}

int ListenSession::OnDestroy(int flag) {
    // The number is cleared below, so a repeated call prints no second closing line.
    if (m_nConnection != 0) {
        std::string line = "connection " + std::to_string(m_nConnection) + " closed after " +
                           std::to_string(m_nFrames) + " frames";
        m_pBoard->Line(line);
        if (m_nRecvSize > 0 && !m_bFramingReported)  // the peer's last frame never came whole
            m_pBoard->FramingError(m_nConnection, FrameScan::At(m_RecvBuf, static_cast<size_t>(m_nRecvSize))
                                                      .Problem(m_nOffset, static_cast<size_t>(m_nRecvSize)));
        m_nConnection = 0;
    }
    return k7NetworkSession::OnDestroy(flag);
}

// The result is the number of bytes used up; 0 leaves them in place to be offered again.
int ListenSession::PacketParsing(char* data, int count) {
    FrameScan scan = FrameScan::At(data, static_cast<size_t>(count));
    if (scan.kind == FrameScan::kOverLong) {
        m_pBoard->FramingError(m_nConnection, scan.Problem(m_nOffset, static_cast<size_t>(count)) + "; closing");
        // Set before disconnecting, because the close can lead to OnDestroy, which tests it to
        // avoid a second report.
        m_bFramingReported = true;
        m_pManager->DisConnectSession(this, 0);
        return count;
    }
    if (scan.kind == FrameScan::kShort)
        return 0;  // wait for the rest
    if (!m_pBoard->Frame(m_nConnection, m_nFrames + 1, m_nOffset, data, scan.frameSize))
        return 0;  // --count reached: the listener is stopping
    ++m_nFrames;
    m_nOffset += static_cast<uint64_t>(scan.frameSize);
    if (m_bEcho) {
        // Copies the received bytes as they are, so a scrambled frame goes back still scrambled.
        m_Echo.CopyToBuffer(data, scan.frameSize, 0);
        SendPacketMessage(&m_Echo);
    }
    return scan.frameSize;
}

}  // namespace k7frame
