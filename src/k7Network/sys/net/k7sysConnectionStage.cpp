/*
 * Carries one accepted connection from its optional PROXY header to a single settlement. The
 * constructor either leaves the header step off, or turns it on and takes a place in the
 * listener's count. Whichever of ReadHeader, Fail, MarkDone, End or the destructor comes first
 * gives that place back through EndCounting, whose flag keeps it from being given back twice.
 * Failures are recorded rather than thrown, so a 0 from ReadHeader has to be read together with
 * Failure().
 */
#include "sys/net/k7sysConnectionStage.h"

#include "sys/net/k7sysAddressList.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysProxyHeader.h"
#include "sys/net/k7sysSocketTable.h"

namespace k7sys {

ConnectionStage::ConnectionStage(std::shared_ptr<ListenerStage> listener, const ::sockaddr_storage& peer,
                                 int64_t nowMs)
    : m_Listener(std::move(listener)), m_Peer(peer) {
    const AddressList* proxyFrom = m_Listener->ProxyFrom();
    if (!proxyFrom)
        return;  // a TLS listener alone: its handshakes are counted and timed by the TLS connection
    m_bHeaderDue = true;
    m_nHeaderDeadlineMs = nowMs + m_Listener->HeaderTimeoutMs();
    if (!proxyFrom->Contains(peer)) {
        Fail(EndCause::ProxyHeaderUntrusted);
        return;
    }
    if (!m_Listener->BeginStage()) {
        Fail(EndCause::ProxyHeaderLimit);
        return;
    }
    // Set only once BeginStage has agreed, so a refused stage never gives back a place it did not
    // take.
    m_bCounted = true;
}

ConnectionStage::~ConnectionStage() { EndCounting(); }

void ConnectionStage::EndCounting() {
    if (m_bCounted)
        m_Listener->EndStage();
    m_bCounted = false;
}

size_t ConnectionStage::ReadHeader(const uint8_t* bytes, size_t size, bool peerEnded) {
    if (!ExpectsHeader())
        return 0;
    const ProxyHeader header = ReadProxyHeader(bytes, size);
    if (header.state == ProxyHeaderState::NeedMore) {
        if (peerEnded || size >= kMaxProxyHeader)
            Fail(EndCause::ProxyHeaderMalformed);  // cut by the peer's end
        return 0;
    }
    if (header.state == ProxyHeaderState::Malformed) {
        Fail(EndCause::ProxyHeaderMalformed);
        return 0;
    }
    // From here a second call returns 0, so no client bytes are taken as a header.
    m_bHeaderDue = false;
    EndCounting();  // a handshake that follows counts on its own
    if (header.hasAddresses)
        m_Peer = header.source;
    return header.length;
}

void ConnectionStage::Expire() {
    if (ExpectsHeader())
        Fail(EndCause::ProxyHeaderTimedOut);
}

void ConnectionStage::Fail(EndCause cause) {
    // The first cause stays, whatever fails afterwards.
    if (m_Failure == EndCause::None)
        m_Failure = cause;
    EndCounting();
}

void ConnectionStage::MarkDone() {
    m_bDone = true;
    EndCounting();
}

bool ConnectionStage::End() {
    if (m_bEnded)
        return false;
    m_bEnded = true;
    EndCounting();
    return true;
}

void ConnectionStageDeleter::operator()(ConnectionStage* stage) const { delete stage; }

}  // namespace k7sys
