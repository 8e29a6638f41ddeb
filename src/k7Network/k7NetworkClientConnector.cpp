/*
 * Carries one connect through name lookup, address attempts and, for an owner with TLS settings,
 * the handshake, as a state machine driven by Advance. A stage function returns true only when the
 * whole connect is over; false means that it needs more time or that it has set m_Stage to the
 * next stage. The lookup hands its addresses to the attempts, which hand their socket to m_Socket.
 * Success leaves through Connected and failure through Fail; both set Stage::Ended and the
 * thread's last error.
 */
#include "k7NetworkClientConnector.h"

#include <cerrno>
#include <cstdio>

#include "k7Base/k7Net.h"
#include "k7NetworkClientTls.h"
#include "sys/net/k7sysHappyEyeballs.h"
#include "sys/net/k7sysPolledIo.h"
#include "sys/net/k7sysResolver.h"
#include "sys/net/k7sysSocket.h"
#include "sys/os/k7sysError.h"

using namespace k7sys;

namespace {

// Milliseconds from now until `until`, 0 when it has passed.
DWORD MsUntil(k7ClientConnector::Clock::time_point until) {
    // The cast cuts fractions off: 2.7 ms left becomes 2, and 0.9 ms becomes 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - k7ClientConnector::Clock::now()).count();
    // The sign is checked before the cast, since a moment 5 ms past would turn into a huge
    // unsigned wait.
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

// The deadline is fixed here, so time between polls counts against it too. The tag, file and
// function are kept as pointers, so their text must outlive this object.
k7ClientConnector::k7ClientConnector(const void* owner, const char* host, uint16_t port, uint32_t timeoutMs,
                                     const char* tag, const char* file, int line, const char* function)
    : m_pOwner(owner), m_Host(host ? host : ""), m_nPort(port), m_nTimeoutMs(timeoutMs),
      m_Deadline(Clock::now() + std::chrono::milliseconds(timeoutMs)), m_Tag(tag), m_File(file), m_nLine(line),
      m_Function(function), m_pResolver(std::make_unique<Resolver>(host, port)), m_Socket(INVALID_SOCKET) {}

// Defined here because the header only forward-declares the types behind the unique_ptr members,
// and deleting them needs the full types.
k7ClientConnector::~k7ClientConnector() {
    if (m_Socket != INVALID_SOCKET)
        closesocket(m_Socket);  // a connection never handed over carried nothing of the host's
}

bool k7ClientConnector::Advance(Clock::time_point until) {
    if (until > m_Deadline)
        until = m_Deadline;
    // Each stage that ends at once lets the next one start in the same call.
    for (;;) {
        // Tells progress from waiting: when Resolve returns false with m_Stage now Connecting, the
        // loop goes on to Connect; when Connect then returns false with the stage unchanged, the
        // call ends.
        const Stage stage = m_Stage;
        bool ended = false;
        switch (m_Stage) {
            case Stage::Resolving: ended = Resolve(until); break;
            case Stage::Connecting: ended = Connect(until); break;
            case Stage::Handshaking: ended = Handshake(until); break;
            case Stage::Ended: return true;
        }
        if (ended)
            return true;
        if (m_Stage == stage)
            return false;  // under way
    }
}

k7SocketHandle k7ClientConnector::TakeSocket() {
    const k7SocketHandle s = m_Socket;
    m_Socket = INVALID_SOCKET;
    return s;
}

bool k7ClientConnector::Resolve(Clock::time_point until) {
    Resolver::Addresses addresses;
    const int lookup = m_pResolver->Wait(until, &addresses);
    // A time-out may mean only that the caller's moment passed; the clock tells whether the whole
    // connect is out of time.
    if (lookup == WSAETIMEDOUT && Clock::now() < m_Deadline)
        return false;  // not answered yet
    char text[160];
    if (lookup == WSAETIMEDOUT)
        std::snprintf(text, sizeof(text), "no address for \"%.64s\" within %u ms", m_Host.c_str(), m_nTimeoutMs);
    else if (lookup == WSAEINVAL)
        std::snprintf(text, sizeof(text), "not a host: \"%.64s\"", m_Host.c_str());
    else if (lookup != 0)
        std::snprintf(text, sizeof(text), "no address for \"%.64s\"", m_Host.c_str());
    m_pResolver.reset();  // a lookup still running finishes on its own
    if (lookup != 0)
        return Fail(lookup, 0, text);
    // The attempts get the original deadline, not a fresh time-out: after a lookup of 1200 ms out
    // of 5000, 3800 ms remain.
    m_pAttempts = std::make_unique<HappyEyeballs>(addresses, m_Deadline);
    m_Stage = Stage::Connecting;
    return false;
}

bool k7ClientConnector::Connect(Clock::time_point until) {
    bool ended = false;
    const SOCKET s = m_pAttempts->Step(until, &ended);
    if (!ended)
        return false;
    m_pAttempts.reset();
    if (s == INVALID_SOCKET) {
        const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
        // Stays empty for errors other than a time-out; Fail then logs the tag alone.
        char text[160] = "";
        if (error == WSAETIMEDOUT)
            std::snprintf(text, sizeof(text), "no answer from \"%.64s\" within %u ms", m_Host.c_str(), m_nTimeoutMs);
        return Fail(error, systemError, text);
    }
    // Held in the member before TLS starts, so that Fail or the destructor closes it.
    m_Socket = s;
    k7ClientTls::Settings tls;
    if (!k7ClientTls::Find(m_pOwner, &tls))
        return Connected();
    // The certificate must name the host given (a name or an address) unless the host named
    // another; the handshake has what is left of the time the lookup and connect shared.
    m_ServerName = tls.serverName.empty() ? m_Host : tls.serverName;
    if (StartTls(m_Socket, tls.context, m_ServerName) == SOCKET_ERROR)
        return Fail(k7Net::GetLastError(), k7Net::GetLastSystemError(), "TLS cannot start on this socket");
    m_Stage = Stage::Handshaking;
    return false;
}

bool k7ClientConnector::Handshake(Clock::time_point until) {
    std::string reason;
    if (FinishTlsHandshake(m_Socket, MsUntil(until), &reason) != SOCKET_ERROR)
        return Connected();
    const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
    if (error == WSAETIMEDOUT) {
        if (Clock::now() < m_Deadline)
            return false;  // not done yet
        char text[64];
        std::snprintf(text, sizeof(text), "no TLS handshake within %u ms", m_nTimeoutMs);
        reason = text;
    }
    return Fail(error, systemError, "TLS handshake with " + m_ServerName + " failed: " + reason);
}

bool k7ClientConnector::Connected() {
    m_Stage = Stage::Ended;
    k7Net::SetLastError(0, 0);
    return true;
}

bool k7ClientConnector::Fail(int error, int systemError, const std::string& what) {
    m_Stage = Stage::Ended;
    m_nError = error;
    if (m_Socket != INVALID_SOCKET) {
        closesocket(m_Socket);
        m_Socket = INVALID_SOCKET;
    }
    const std::string text = what.empty() ? std::string(m_Tag) : std::string(m_Tag) + " " + what;
    k7Net::SetLastError(error, systemError);
    k7Net::GetError(text.c_str(), m_File, m_nLine, m_Function);
    // Set again because logging may change the last error before the caller reads it.
    k7Net::SetLastError(error, systemError);
    // True means ended, not connected, so a stage can return Fail's result directly.
    return true;
}
