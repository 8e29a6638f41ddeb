#include "sys/net/k7sysListenerStage.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "sys/net/k7sysAddressList.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysWebSocketListener.h"

namespace k7sys {
namespace {

void Signal(int event) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event, &one, sizeof(one));
}

// One read takes the whole count back to zero. The descriptor is non-blocking, so Close may call
// this with nothing signalled.
void Unsignal(int event) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(event, &count, sizeof(count));
}

}  // namespace

ListenerStage::ListenerStage(std::shared_ptr<TlsListener> tls, std::shared_ptr<const AddressList> proxyFrom,
                             std::shared_ptr<WebSocketListener> webSocket, DWORD headerTimeoutMs, DWORD maxInProgress)
    : m_Tls(std::move(tls)),
      m_ProxyFrom(std::move(proxyFrom)),
      m_WebSocket(std::move(webSocket)),
      m_nHeaderTimeoutMs(headerTimeoutMs != 0 ? headerTimeoutMs : kDefaultProxyHeaderTimeoutMs),
      m_Stages(maxInProgress != 0 ? maxInProgress : kDefaultMaxStages),
      m_nReadyEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenerStage::~ListenerStage() {
    if (m_nReadyEvent >= 0)
        ::close(m_nReadyEvent);
}

bool ListenerStage::Track(SOCKET s) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_bClosed)
        return false;
    m_InStage.insert(s);
    return true;
}

bool ListenerStage::Finish(SOCKET s, bool ready) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    const bool tracked = m_InStage.erase(s) != 0;
    if (!ready || !tracked || m_bClosed)
        return false;
    m_Ready.push_back(s);
    // Only the step from empty to one signals. Two ready sockets mean one write, and the event
    // stays readable until TakeReady removes the second.
    if (m_Ready.size() == 1)
        Signal(m_nReadyEvent);
    return true;
}

SOCKET ListenerStage::TakeReady() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_Ready.empty())
        return INVALID_SOCKET;
    const SOCKET s = m_Ready.front();
    m_Ready.pop_front();
    if (m_Ready.empty())
        Unsignal(m_nReadyEvent);
    return s;
}

std::shared_ptr<const AddressList> ParseBalancerList(const std::string& text, std::string* bad) {
    auto list = std::make_shared<AddressList>();
    if (!list->Parse(text, bad))
        return nullptr;
    return list;
}

void ListenerStage::Close() {
    std::vector<SOCKET> open;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_bClosed = true;
        open.assign(m_InStage.begin(), m_InStage.end());
        open.insert(open.end(), m_Ready.begin(), m_Ready.end());
        m_InStage.clear();
        m_Ready.clear();
        Unsignal(m_nReadyEvent);
    }
    for (SOCKET s : open)
        CloseSocketHandle(s);  // a handle whose connection ended meanwhile fails harmlessly
}

}  // namespace k7sys
