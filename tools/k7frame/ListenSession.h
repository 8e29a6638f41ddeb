// One client connection of `k7frame listen`: cuts the frames from the received bytes, prints
// each one on the board and, with --echo, sends it back unchanged. An over-long size word ends
// the connection; a close that leaves part of a frame behind is reported as a cut frame.
//
// Owned by ListenCommand (its pool); PacketParsing runs on a worker, OnCreate on the acceptor,
// OnDestroy under the session manager's lock. The counters belong to the connection in progress.
#pragma once
#include <cstdint>

#include "ListenBoard.h"
#include "k7Network/k7Network.h"

namespace k7frame {

class ListenSession : public k7NetworkSession {
public:
    ListenSession(ListenBoard* board, k7NetworkSessionManager* manager, bool echo);

    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override;
    int OnDestroy(int flag) override;
    int PacketParsing(char* data, int count) override;

private:
    ListenBoard* m_pBoard;
    k7NetworkSessionManager* m_pManager;
    bool m_bEcho;
    int m_nConnection = 0;  // 0 while no connection is attached
    int m_nFrames = 0;
    bool m_bFramingReported = false;  // the bad size word was told already: no cut frame on close
    uint64_t m_nOffset = 0;
    k7NetworkPacket m_Echo;  // used by the worker dispatching this session only
};

}  // namespace k7frame
