#include "soak_session.h"

#include <arpa/inet.h>

#include "soak_host.h"
#include "soak_proxy_header.h"
#include "soak_wire.h"

namespace soak {
namespace {
constexpr int kBurstFrames = 1000;
constexpr int kPushBytes = 96;
}

int SoakSession::OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_nConnId = -1;
        m_bClosing = false;
        m_nHostSeq = 0;
        m_nEchoes = 0;
        ++m_nLease;
    }
    m_pHost->NoteHandle(socket);
    return k7NetworkSession::OnCreate(socket, peer);
}

// A kick that lost the race with another disconnect must not end the connection that now uses
// the session: it is refused (0 leaves the manager's count alone).
int SoakSession::OnDestroy(int flag) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (flag == kKickFlag && m_nKickLease != m_nLease)
            return 0;
        m_nConnId = -1;
        m_bClosing = true;
    }
    return k7NetworkSession::OnDestroy(flag);
}

int SoakSession::PacketParsing(char* data, int count) {
    int bytes = AnnouncedFrameBytes(data);
    if (bytes < kHeaderBytes + kMinData || bytes > kMaxFrame)
        return Violation(count);
    if (bytes > count)
        return 0;
    Frame frame;
    if (ParseFrame(data, bytes, &frame) != FrameFault::None)
        return Violation(count);
    switch (frame.proto) {
    case kHello:
        CheckPeer(frame.id, frame.aux);
        Welcome(frame.id);
        return bytes;
    case kEcho:
    case kRelay:
        return Echo(data, bytes, frame.proto == kRelay, count);
    case kBurst:
        Burst();
        return bytes;
    case kBye:
        return Bye(count);
    default:
        return Violation(count);
    }
}

// Bytes that are not the soak's frames: the connection is dropped without a word.
int SoakSession::Violation(int count) {
    m_pHost->tally.violations++;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bClosing = true;
    }
    m_pHost->Manager()->DisConnectSession(this, 0);
    return count;
}

bool SoakSession::SendHostFrame(uint16_t proto, uint32_t seq, uint32_t aux, int dataBytes) {
    char bytes[kMaxFrame];
    BuildFrame(bytes, Frame{proto, static_cast<uint32_t>(m_nConnId), seq, aux, dataBytes});
    m_Packet.CopyToBuffer(bytes, kHeaderBytes + dataBytes, 0);
    return SendMessage(&m_Packet) == 1;
}

// The peer address the session sees, where the hello says what it must be: ::1, or the made-up
// player (address and port) of a PROXY header.
void SoakSession::CheckPeer(uint32_t id, uint32_t from) {
    if (from == kFromAnywhere)
        return;
    const bool proxied = from == kFromProxyV1 || from == kFromProxyV2;
    char text[64];
    k7SockAddrStorage address{};
    uint16_t port = 0;  // right after the family in either family's record, network byte order
    const bool known = GetPeerText(text, sizeof(text)) == 1 && GetPeerAddress(&address) == 1;
    std::memcpy(&port, address.ss_data, sizeof(port));
    bool right = known && from == kFromIpv6 && std::strcmp(text, "::1") == 0;
    if (proxied)
        right = known && PlayerTextOf(id) == text && ntohs(port) == PlayerPortOf(id);
    if (!right)
        ++m_pHost->tally.peersWrong;
    else
        ++(proxied ? m_pHost->tally.playersChecked : m_pHost->tally.peersChecked);
}

void SoakSession::Welcome(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_nConnId >= 0 || m_bClosing)
        return;
    m_nConnId = id;
    if (SendHostFrame(kWelcome, 0, 0, kMinData))
        m_pHost->tally.welcomes++;
}

int SoakSession::Echo(const char* frame, int bytes, bool relay, int count) {
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!Registered())
            return bytes;
        m_Packet.CopyToBuffer(frame, bytes, 0);
        if (SendMessage(&m_Packet) == 1) {
            ++m_nEchoes;
            m_pHost->tally.echoes++;
        } else {
            refused = true;  // the stream has a hole now: end it rather than let the client count a loss
            m_bClosing = true;
            m_pHost->NoteDropped(static_cast<uint32_t>(m_nConnId));
        }
    }
    if (refused) {
        m_pHost->Manager()->DisConnectSession(this, 0);
        return count;
    }
    if (relay) {
        uint32_t rng;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            rng = m_nRng = m_nRng * 1103515245u + 12345u;
        }
        SoakSession* target = m_pHost->PickSession(rng);
        if (target && target != this && target->Relay())
            m_pHost->tally.relays++;
    }
    return bytes;
}

// The largest frames, as many as the send takes, up to kBurstFrames; the first refused one ends
// the burst (the connection stays).
void SoakSession::Burst() {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!Registered())
        return;
    m_pHost->tally.bursts++;
    for (int i = 0; i < kBurstFrames; ++i) {
        if (!SendHostFrame(kHost, m_nHostSeq, kBurstPart, kMaxData)) {
            m_pHost->tally.burstRefused++;
            return;
        }
        ++m_nHostSeq;
        m_pHost->tally.burstFrames++;
    }
}

int SoakSession::Bye(int count) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!Registered())
            return count;
        m_bClosing = true;
        if (SendHostFrame(kByeReply, m_nEchoes, m_nHostSeq, kMinData))
            m_pHost->tally.byeReplies++;
        else
            m_pHost->NoteDropped(static_cast<uint32_t>(m_nConnId));
    }
    m_pHost->Manager()->DisConnectSession(this, 0);
    return count;
}

bool SoakSession::Push() {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!Registered())
        return false;
    if (!SendHostFrame(kHost, m_nHostSeq, kPushed, kPushBytes + static_cast<int>(m_nHostSeq % 64)))
        return false;
    ++m_nHostSeq;
    return true;
}

bool SoakSession::Relay() {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!Registered() || !SendHostFrame(kHost, m_nHostSeq, kRelayed, kMinData + 8))
        return false;
    ++m_nHostSeq;
    return true;
}

bool SoakSession::Kick() {
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!Registered())
            return false;
        m_bClosing = true;
        m_nKickLease = m_nLease;
        id = static_cast<uint32_t>(m_nConnId);
        if (!SendHostFrame(kKick, m_nEchoes, m_nHostSeq, kMinData))
            m_pHost->NoteDropped(id);  // refused: the client will see a close without notice
    }
    m_pHost->NoteKicked(id);
    m_pHost->Manager()->DisConnectSession(this, kKickFlag);
    return true;
}

}  // namespace soak
