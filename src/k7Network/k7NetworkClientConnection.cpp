#include "k7NetworkClientConnection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysHappyEyeballs.h"
#include "sys/net/k7sysResolver.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysPolledIo.h"
#include "sys/net/k7sysSocket.h"

using namespace k7sys;

namespace k7ClientConnection {

bool Connect(k7SocketHandle& socket, k7EventHandle& event, uint32_t address, uint16_t port, uint32_t timeoutMs,
             const char* tag, const char* file, int line, const char* function) {
    event = WSACreateEvent();
    socket = k7sys::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    if (ConnectWithin(socket, reinterpret_cast<sockaddr*>(&peer), sizeof(peer), timeoutMs) == SOCKET_ERROR) {
        char text[128];
        if (WSAGetLastError() == WSAETIMEDOUT)
            std::snprintf(text, sizeof(text), "%s no answer within %u ms", tag, timeoutMs);
        else
            std::snprintf(text, sizeof(text), "%s", tag);
        k7Net::GetError(text, file, line, function);
        return false;
    }
    return true;
}

bool ConnectToHost(k7SocketHandle& socket, k7EventHandle& event, const char* host, uint16_t port, uint32_t timeoutMs,
                   const char* tag, const char* file, int line, const char* function) {
    event = WSACreateEvent();
    socket = INVALID_SOCKET;
    const auto deadline = Resolver::Clock::now() + std::chrono::milliseconds(timeoutMs);
    Resolver::Addresses addresses;
    const int lookup = Resolver(host, port).Wait(deadline, &addresses);  // given up when not answered in time
    char text[192];
    const char* shown = host ? host : "";
    if (lookup != 0) {
        if (lookup == WSAETIMEDOUT)
            std::snprintf(text, sizeof(text), "%s no address for \"%.64s\" within %u ms", tag, shown, timeoutMs);
        else if (lookup == WSAEINVAL)
            std::snprintf(text, sizeof(text), "%s not a host: \"%.64s\"", tag, shown);
        else
            std::snprintf(text, sizeof(text), "%s no address for \"%.64s\"", tag, shown);
        WSASetLastError(lookup);
        k7Net::GetError(text, file, line, function);
        return false;
    }
    socket = HappyEyeballs(addresses).Connect(deadline);
    if (socket != INVALID_SOCKET)
        return true;
    if (WSAGetLastError() == WSAETIMEDOUT)
        std::snprintf(text, sizeof(text), "%s no answer from \"%.64s\" within %u ms", tag, shown, timeoutMs);
    else
        std::snprintf(text, sizeof(text), "%s", tag);
    k7Net::GetError(text, file, line, function);
    return false;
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
    {
        const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
        SendHeld(socket);  // a failure shows as the connection's end below
        k7Net::SetLastError(error, systemError);
    }
    WSANETWORKEVENTS record{};
    bool polled = WSAEventSelect(socket, event, FD_READ | FD_WRITE | FD_CLOSE) != SOCKET_ERROR &&
                  WSAEnumNetworkEvents(socket, event, &record) != SOCKET_ERROR;
    *events = polled ? record.lNetworkEvents : 0;
    return polled;
}

int Send(k7SocketHandle socket, const char* data, int length, int holdLimit, const char* tag, bool* cut,
         const char* file, int line, const char* function) {
    *cut = false;
    if (length <= 0)
        return 0;
    if (PolledSend(socket, data, length, static_cast<size_t>(holdLimit), cut) == SOCKET_ERROR) {
        LogLastError(tag, file, line, function);
        return -1;
    }
    return length;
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
