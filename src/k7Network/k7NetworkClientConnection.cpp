#include "k7NetworkClientConnection.h"

#include <cerrno>
#include <cstdio>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"
#include "sys/k7sysDescriptor.h"
#include "sys/k7sysError.h"
#include "sys/k7sysSocket.h"

using namespace k7sys;

namespace k7ClientConnection {

namespace {

// How long a send that has written part of a frame waits for room to write the rest.
constexpr int32_t kFrameFinishSeconds = 10;

// Waits until the send buffer has room (or the socket failed, which the next send reports).
bool WaitForRoom(k7SocketHandle socket) {
    int error = WSAGetLastError();
    int systemError = k7Net::GetLastSystemError();
    FdSetOf<1> writable;
    FdSet(socket, &writable);
    k7sys::timeval wait{kFrameFinishSeconds, 0};
    if (select(0, nullptr, writable.AsFdSet(), nullptr, &wait) == 1)
        return true;
    k7Net::SetLastError(error, systemError);  // the log names the send's own failure
    return false;
}

}  // namespace

bool Connect(k7SocketHandle& socket, k7EventHandle& event, uint32_t address, uint16_t port, const char* tag,
             const char* file, int line, const char* function) {
    event = WSACreateEvent();
    socket = k7sys::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    if (connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == SOCKET_ERROR) {
        k7Net::GetError(tag, file, line, function);
        return false;
    }
    return true;
}

void Close(k7SocketHandle& socket, k7EventHandle& event) {
    // Closing is cleanup: the thread's last error keeps the reason of the failure that led here
    // (a refused connect, a reset), which the host reads after the call.
    const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
    if (event != K7_INVALID_EVENT) {
        WSACloseEvent(event);
        event = K7_INVALID_EVENT;
    }
    if (socket != INVALID_SOCKET) {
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
    k7Net::SetLastError(WSAENOTSOCK, ENOTSOCK);
    k7Net::GetError(text, file, line, function);
    return false;
}

void Adopt(k7SocketHandle& socket, k7EventHandle& event, k7SocketHandle adopted) {
    if (event != K7_INVALID_EVENT)
        WSACloseEvent(event);
    if (socket != INVALID_SOCKET && socket != adopted) {
        shutdown(socket, SD_BOTH);
        closesocket(socket);
    }
    event = WSACreateEvent();
    socket = adopted;
}

bool PollEvents(k7SocketHandle socket, k7EventHandle event, int32_t* events) {
    WSANETWORKEVENTS record{};
    bool polled = WSAEventSelect(socket, event, FD_READ | FD_WRITE | FD_CLOSE) != SOCKET_ERROR &&
                  WSAEnumNetworkEvents(socket, event, &record) != SOCKET_ERROR;
    *events = polled ? record.lNetworkEvents : 0;
    return polled;
}

int SendWhole(k7SocketHandle socket, const char* data, int length, const char* tag, bool* cut, const char* file,
              int line, const char* function) {
    *cut = false;
    int sent = 0;
    while (sent < length) {
        int result = send(socket, data + sent, length - sent, 0);
        if (result == SOCKET_ERROR) {
            // Part of the frame is out: leaving it cut would corrupt the stream, so wait for room
            // and finish it.
            if (sent > 0 && WSAGetLastError() == WSAEWOULDBLOCK && WaitForRoom(socket))
                continue;
            LogLastError(tag, file, line, function);
            *cut = sent > 0;
            return -1;
        }
        if (result == 0)
            return 0;
        sent += result;
    }
    return sent;
}

bool FrameFitsPacket(const k7NetworkPacket& packet, const char* tag, const char* file, int line,
                     const char* function) {
    if (k7NetworkPacket::FrameSizeOf(packet.GetPacketBuffer()) <= k7NetworkPacket::kBufferSize)
        return true;
    WSASetLastError(WSAEMSGSIZE);
    LogLastError(tag, file, line, function);
    return false;
}

void LogLastError(const char* tag, const char* file, int line, const char* function) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s lastError = %d", tag, WSAGetLastError());
    k7Net::GetError(text, file, line, function);
}

}  // namespace k7ClientConnection
