#include "k7NetworkClientConnection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7NetworkClientConnector.h"
#include "k7NetworkClientTls.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysPolledIo.h"
#include "sys/net/k7sysSocket.h"

using namespace k7sys;

namespace k7ClientConnection {
namespace {

// The name the server's certificate must carry: the one the host gave, else the address.
std::string ServerName(const k7ClientTls::Settings& tls, uint32_t address) {
    if (!tls.serverName.empty())
        return tls.serverName;
    in_addr peer{};
    peer.s_addr = address;
    return inet_ntoa(peer);
}

// As above for a connected socket: the address of its peer, of either family, as text ("" when
// it has none, which no certificate names).
std::string ServerNameOfPeer(const k7ClientTls::Settings& tls, k7SocketHandle socket) {
    if (!tls.serverName.empty())
        return tls.serverName;
    sockaddr_storage peer{};
    char text[64] = "";
    if (GetPeerAddress(socket, &peer) == 0)
        AddressText(reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), text, sizeof(text));
    return text;
}

void LogTls(const char* tag, const std::string& what, const char* file, int line, const char* function) {
    const std::string text = std::string(tag) + " " + what;
    k7Net::GetError(text.c_str(), file, line, function);
}

// Runs the TLS handshake with the server named name on a connected socket within timeoutMs;
// false when it failed (logged).
bool Handshake(const k7ClientTls::Settings& tls, k7SocketHandle socket, const std::string& name, uint32_t timeoutMs,
               const char* tag, const char* file, int line, const char* function) {
    std::string reason;
    if (StartTls(socket, tls.context, name) == SOCKET_ERROR) {
        LogTls(tag, "TLS cannot start on this socket", file, line, function);
        return false;
    }
    if (FinishTlsHandshake(socket, timeoutMs, &reason) == SOCKET_ERROR) {
        LogTls(tag, "TLS handshake with " + name + " failed: " + reason, file, line, function);
        return false;
    }
    return true;
}

// What is left of the time until deadline, in ms: at least 1, so a connect that took all of it
// leaves the handshake 1 ms, and it fails as not done in time.
uint32_t MsLeft(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so 1.9 ms counts as 1. A deadline already passed gives a negative
    // count, which the test below turns into 1 instead of a huge unsigned value.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 1 ? static_cast<uint32_t>(left.count()) : 1;
}

}  // namespace

bool Connect(const void* owner, k7SocketHandle& socket, k7EventHandle& event, uint32_t address, uint16_t port,
             uint32_t timeoutMs, const char* tag, const char* file, int line, const char* function) {
    if (!k7ClientTls::MayConnect(owner, tag, file, line, function))
        return false;
    event = WSACreateEvent();
    socket = k7sys::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (ConnectWithin(socket, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), timeoutMs) == SOCKET_ERROR) {
        char text[128];
        if (WSAGetLastError() == WSAETIMEDOUT)
            std::snprintf(text, sizeof(text), "%s no answer within %u ms", tag, timeoutMs);
        else
            std::snprintf(text, sizeof(text), "%s", tag);
        k7Net::GetError(text, file, line, function);
        return false;
    }
    k7ClientTls::Settings tls;
    if (!k7ClientTls::Find(owner, &tls))
        return true;
    return Handshake(tls, socket, ServerName(tls, address), MsLeft(deadline), tag, file, line, function);
}

bool ConnectToHost(const void* owner, k7SocketHandle& socket, k7EventHandle& event, const char* host, uint16_t port,
                   uint32_t timeoutMs, const char* tag, const char* file, int line, const char* function) {
    if (!k7ClientTls::MayConnect(owner, tag, file, line, function))
        return false;
    event = WSACreateEvent();
    k7ClientConnector connector(owner, host, port, timeoutMs, tag, file, line, function);
    while (!connector.Advance(connector.Deadline())) {
    }
    socket = connector.TakeSocket();
    return socket != INVALID_SOCKET;
}

bool ContinueConnect(std::unique_ptr<k7ClientConnector>& connecting, int* error, k7SocketHandle& socket,
                     k7EventHandle& event) {
    if (!connecting->Advance(k7ClientConnector::Clock::now()))
        return false;
    *error = connecting->Error();
    socket = connecting->TakeSocket();
    if (socket != INVALID_SOCKET)
        event = WSACreateEvent();
    connecting.reset();
    return true;
}

void Close(k7SocketHandle& socket, k7EventHandle& event, uint32_t lingerMs, const char* lossTag) {
    // Closing is cleanup: the thread's last error keeps the reason of the failure that led here
    // (a refused connect, a reset), which the host reads after the call.
    const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
    if (event != K7_INVALID_EVENT) {
        WSACloseEvent(event);
        event = K7_INVALID_EVENT;
    }
    if (socket != INVALID_SOCKET) {
        SetCloseLinger(socket, lingerMs, lossTag);
        EndTls(socket);
        shutdown(socket, SD_BOTH);
        closesocket(socket);
        socket = INVALID_SOCKET;
    }
    k7Net::SetLastError(error, systemError);
}

bool CanAdopt(k7SocketHandle socket, const char* tag, const char* file, int line, const char* function) {
    if (DescriptorOf(socket) >= 0)
        return true;
    char text[192];
    std::snprintf(text, sizeof(text),
                  "%s lastError = %d: %u is not a live socket handle (a system descriptor becomes one through "
                  "k7NetworkSocketFromDescriptor)",
                  tag, WSAENOTSOCK, socket);
    // Sets both codes, so the log line shows the error number and the system's text for ENOTSOCK.
    k7Net::SetLastError(WSAENOTSOCK, ENOTSOCK);
    k7Net::GetError(text, file, line, function);
    return false;
}

bool Adopt(const void* owner, k7SocketHandle& socket, k7EventHandle& event, k7SocketHandle adopted, const char* tag,
           const char* file, int line, const char* function) {
    if (!k7ClientTls::MayConnect(owner, tag, file, line, function))
        return false;  // adopted stays the caller's
    if (event != K7_INVALID_EVENT)
        WSACloseEvent(event);
    if (socket != INVALID_SOCKET && socket != adopted) {
        EndTls(socket);
        shutdown(socket, SD_BOTH);
        closesocket(socket);
    }
    event = WSACreateEvent();
    socket = adopted;
    k7ClientTls::Settings tls;
    if (!k7ClientTls::Find(owner, &tls))
        return true;
    if (StartTls(socket, tls.context, ServerNameOfPeer(tls, socket)) == SOCKET_ERROR) {
        LogTls(tag, "TLS cannot start on this socket (it carries TLS already, or is a server's)", file, line,
               function);
        return false;
    }
    return true;
}

bool PollEvents(k7SocketHandle socket, k7EventHandle event, int32_t* events, const char* tag, const char* file,
                int line, const char* function) {
    {
        // A failed SendHeld may change the thread's last error; without the restore the host would
        // read it in place of an earlier one.
        const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
        SendHeld(socket);  // a failure shows as the connection's end below
        k7Net::SetLastError(error, systemError);
    }
    WSANETWORKEVENTS record{};
    // The events are read only if the selection worked; either failure leaves polled false and
    // *events 0.
    bool polled = WSAEventSelect(socket, event, FD_READ | FD_WRITE | FD_CLOSE) != SOCKET_ERROR &&
                  PolledEnumNetworkEvents(socket, event, &record) != SOCKET_ERROR;
    *events = polled ? record.lNetworkEvents : 0;
    if (polled && (record.lNetworkEvents & FD_CLOSE)) {
        const std::string reason = TakeTlsEndReason(socket);
        if (!reason.empty()) {
            const int code = record.iErrorCode[FD_CLOSE_BIT];
            // Pairs the socket code with an errno for GetError's text; a code other than these two
            // gives 0, logged as "no system error".
            k7Net::SetLastError(code, code == WSAECONNRESET ? ECONNRESET : code == WSAECONNABORTED ? ECONNABORTED : 0);
            LogTls(tag, "TLS connection ended: " + reason, file, line, function);
        }
    }
    return polled;
}

// Unlike Send, this logs nothing on failure; the caller has to look at the result.
int Receive(k7SocketHandle socket, char* buffer, int length) { return PolledRecv(socket, buffer, length); }

int Send(k7SocketHandle socket, const char* data, int length, int holdLimit, const char* tag, bool* cut,
         const char* file, int line, const char* function) {
    *cut = false;
    if (length <= 0)
        return 0;
    // holdLimit must not be negative: the cast would turn -1 into the largest size_t, which is no
    // limit at all.
    if (PolledSend(socket, data, length, static_cast<size_t>(holdLimit), cut) == SOCKET_ERROR) {
        LogLastError(tag, file, line, function);
        return -1;
    }
    return length;
}

bool FrameFitsPacket(const k7NetworkPacket& packet, const char* tag, const char* file, int line,
                     const char* function) {
    // A frame of exactly kBufferSize still fits.
    if (k7NetworkPacket::FrameSizeOf(packet.GetPacketBuffer()) <= k7NetworkPacket::kBufferSize)
        return true;
    WSASetLastError(WSAEMSGSIZE);
    LogLastError(tag, file, line, function);
    return false;
}

void LogLastError(const char* tag, const char* file, int line, const char* function) {
    char text[96];
    // A tag that fills the 96 bytes pushes the code out of the text.
    std::snprintf(text, sizeof(text), "%s lastError = %d", tag, WSAGetLastError());
    k7Net::GetError(text, file, line, function);
}

}  // namespace k7ClientConnection
