#include "k7Network/k7NetworkSession.h"

#include <cstring>

#include "k7Base/k7BitRotate.h"
#include "k7Base/k7Net.h"
#include "k7Base/k7String.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7NetworkWord.h"
#include "sys/net/k7sysCompletionPort.h"
#include "sys/os/k7sysError.h"
#include "sys/os/k7sysHandle.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysSocket.h"

namespace {

constexpr uint32_t kDataKey = 0x6B374E44;  // the scramble key of DataEncript/DataDecript
// Byte i of DataEncript's result takes nibble kFirstNibble[i] of the first value as its high
// half and nibble kSecondNibble[i] of the second value as its low half.
constexpr int kFirstNibble[8] = {5, 2, 7, 0, 3, 6, 1, 4};
constexpr int kSecondNibble[8] = {2, 7, 4, 1, 6, 3, 0, 5};

// Clears a record and sets its use. The write record is shared by every thread that sends on the
// session, so each field is stored as an atomic word.
void ClearRecord(OVERLAPPED2& record, int32_t ioType) {
    StoreWord(record.Internal, uintptr_t(0));
    StoreWord(record.InternalHigh, uintptr_t(0));
    StoreWord(record.Offset, uint32_t(0));
    StoreWord(record.OffsetHigh, uint32_t(0));
    StoreWord(record.hEvent, static_cast<void*>(nullptr));
    StoreWord(record.IoType, ioType);
}

k7sys::OVERLAPPED* AsRecord(OVERLAPPED2& record) { return &record; }

char g_NoAddress[1] = "";  // the address text of every free session; never written

}  // namespace

k7NetworkSession::k7NetworkSession()
    : m_Socket(K7_INVALID_SOCKET),
      m_bIsActive(0),
      m_nRecvSize(0),
      m_nIpAddress(0),
      m_nPort(0),
      m_nWorkingIndex(-1),
      m_pIpText(g_NoAddress) {
    m_IpString[0] = 0;
}

k7NetworkSession::k7NetworkSession(const k7NetworkSession& other) : k7ElementBase(other) {
    m_Socket = K7_INVALID_SOCKET;
    m_bIsActive = 0;
    m_pIpText = g_NoAddress;
    *this = other;
}

// Copies every member but the connection: the copy is free, so it can never close the socket of
// its source.
k7NetworkSession& k7NetworkSession::operator=(const k7NetworkSession& other) {
    if (this == &other)
        return *this;
    k7ElementBase::operator=(other);
    m_SendOverlapped = other.m_SendOverlapped;
    m_RecvOverlapped = other.m_RecvOverlapped;
    std::memcpy(m_RecvBuf, other.m_RecvBuf, sizeof(m_RecvBuf));
    m_nRecvSize = other.m_nRecvSize;
    m_nSessionIndex = other.m_nSessionIndex;
    std::memcpy(m_IpString, other.m_IpString, sizeof(m_IpString));
    m_nIpAddress = other.m_nIpAddress;
    m_nPort = other.m_nPort;
    m_nWorkingIndex = -1;
    ShowAddress(LoadWord(const_cast<char*&>(other.m_pIpText)) != g_NoAddress);
    return *this;
}

k7NetworkSession::~k7NetworkSession() { Detach(); }

int k7NetworkSession::OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) {
    StoreWord(m_Socket, socket);
    m_nRecvSize = 0;
    WaitPacketReceive();
    k7os::in_addr address{peer ? peer->sin_addr.s_addr : 0};
    const char* text = k7sys::inet_ntoa(address);
    k7String::NCopy(m_IpString, std::strlen(text) >= 20 ? "0.0.0.0" : text, sizeof(m_IpString));
    ShowIPv6Peer(socket);
    m_nIpAddress = address.s_addr;
    m_nPort = peer ? peer->sin_port : 0;
    ShowAddress(true);
    StoreWord(m_bIsActive, 1);
    return 1;
}

// A real IPv6 peer comes with 0.0.0.0 in its IPv4 record: the text shows its IPv6 address
// when that fits the field, and stays "0.0.0.0" for the longest forms (GetPeerText has them).
void k7NetworkSession::ShowIPv6Peer(k7SocketHandle socket) {
    k7sys::sockaddr_storage peer{};
    if (k7sys::GetPeerAddress(socket, &peer) != 0 || peer.ss_family != k7sys::AF_INET6)
        return;
    char text[sizeof(m_IpString)];
    if (k7sys::AddressText(reinterpret_cast<k7sys::sockaddr*>(&peer), sizeof(peer), text, sizeof(text)))
        k7String::NCopy(m_IpString, text, sizeof(m_IpString));
}

int k7NetworkSession::GetPeerAddress(k7SockAddrStorage* address) {
    k7SocketHandle socket = LoadWord(m_Socket);
    if (!address || socket == K7_INVALID_SOCKET || LoadWord(m_bIsActive) == 0)
        return 0;
    return k7sys::GetPeerAddress(socket, address) == 0 ? 1 : 0;
}

int k7NetworkSession::GetPeerText(char* text, int size) {
    k7SockAddrStorage peer{};
    if (!text || size <= 0)
        return 0;
    text[0] = 0;
    return GetPeerAddress(&peer) &&
                   k7sys::AddressText(reinterpret_cast<k7sys::sockaddr*>(&peer), sizeof(peer), text, size)
               ? 1
               : 0;
}

int k7NetworkSession::OnDestroy(int) {
    Detach();
    return 1;
}

// The address text is let go by pointing readers at the empty text, not by writing m_IpString:
// a worker's parser may be reading it at this moment.
void k7NetworkSession::ShowAddress(bool attached) { StoreWord(m_pIpText, attached ? m_IpString : g_NoAddress); }

void k7NetworkSession::Detach() {
    ShowAddress(false);
    k7SocketHandle socket = LoadWord(m_Socket);
    if (socket != K7_INVALID_SOCKET) {
        k7sys::shutdown(socket, k7sys::SD_BOTH);
        k7sys::closesocket(socket);
        StoreWord(m_Socket, K7_INVALID_SOCKET);
    }
    StoreWord(m_bIsActive, 0);
}

int k7NetworkSession::PacketParsing(char*, int count) { return count; }

int k7NetworkSession::WaitPacketReceive() {
    k7SocketHandle socket = LoadWord(m_Socket);
    if (socket == K7_INVALID_SOCKET)
        return 0;
    ClearRecord(m_RecvOverlapped, K7_IO_READ);
    k7sys::DWORD done = 0;
    if (k7sys::ReadFile(k7sys::SocketAsHandle(socket), m_RecvBuf + m_nRecvSize,
                        static_cast<k7sys::DWORD>(kRecvBufferSize - m_nRecvSize), &done, AsRecord(m_RecvOverlapped)))
        return 1;
    k7sys::DWORD error = k7sys::GetLastError();
    if (error == k7sys::ERROR_IO_PENDING || error == 0)
        return 1;
    k7Net::GetError("[k7NetworkSession::WaitPacketReceive]");
    return 0;
}

void k7NetworkSession::Dispatch(uint32_t count) {
    if (count != 0)
        DispatchReceive(count);
}

// A full buffer is parsed like any other; a full buffer from which the parser takes nothing can
// never make progress, so the connection is shut down (the read posted next then completes
// empty and the worker disconnects the session).
void k7NetworkSession::DispatchReceive(uint32_t count) {
    m_nRecvSize += static_cast<int32_t>(count);
    int position = 0;
    uint32_t frames = 0;
    if (m_nRecvSize >= kHeaderSize) {
        for (;;) {
            int taken = PacketParsing(m_RecvBuf + position, m_nRecvSize - position);
            if (taken <= 0)  // a negative result is taken as "nothing": it must not move backwards
                break;
            position += taken;
            ++frames;
            if (m_nRecvSize - position < kHeaderSize)
                break;
        }
    }
    k7sys::CountReceived(frames, count);
    if (position > m_nRecvSize) {
        m_nRecvSize = 0;
        return;
    }
    m_nRecvSize -= position;
    if (m_nRecvSize != 0 && position != 0)
        std::memmove(m_RecvBuf, m_RecvBuf + position, static_cast<size_t>(m_nRecvSize));
    if (m_nRecvSize >= kRecvBufferSize)
        EndForFramingError();
}

void k7NetworkSession::EndForFramingError() {
    k7SocketHandle socket = LoadWord(m_Socket);
    if (socket == K7_INVALID_SOCKET)
        return;
    k7sys::NoteEndCause(socket, k7sys::EndCause::Framing);
    k7sys::shutdown(socket, k7sys::SD_BOTH);
}

int k7NetworkSession::SendPacketMessage(k7NetworkPacket* packet) { return StartWrite(packet); }

int k7NetworkSession::SendMessage(k7NetworkPacket* packet) {
    if (LoadWord(m_bIsActive) == 0 || LoadWord(m_Socket) == K7_INVALID_SOCKET)
        return 0;
    return StartWrite(packet);
}

int k7NetworkSession::StartWrite(k7NetworkPacket* packet) {
    if (!packet)
        return 0;
    ClearRecord(m_SendOverlapped, K7_IO_WRITE);
    const char* frame = packet->GetPacketBuffer();
    int length = k7NetworkPacket::FrameSizeOf(frame);
    k7sys::BOOL started = 0;
    if (length > k7NetworkPacket::kBufferSize) {
        k7sys::WSASetLastError(k7sys::WSAEMSGSIZE);  // a size word larger than the packet holds
    } else {
        k7sys::DWORD done = 0;
        started = k7sys::WriteFile(k7sys::SocketAsHandle(LoadWord(m_Socket)), frame, static_cast<k7sys::DWORD>(length),
                                   &done, AsRecord(m_SendOverlapped));
    }
    if (started)
        return 1;
    k7sys::DWORD error = k7sys::GetLastError();
    if (error == k7sys::ERROR_IO_PENDING || error == 0)
        return 1;
    k7Net::GetError("[k7NetworkSession::SendMessage]");
    return 0;
}

int k7NetworkSession::GetIsActive() { return LoadWord(m_bIsActive); }

k7SocketHandle k7NetworkSession::GetConnection() { return LoadWord(m_Socket); }

void k7NetworkSession::SetSendLimits(uint32_t maxQueuedBytes, uint32_t maxStallMs) {
    k7sys::SetSendQueueLimits(maxQueuedBytes, maxStallMs);
}

char* k7NetworkSession::GetIpString() { return LoadWord(m_pIpText); }

void k7NetworkSession::DataEncript(uint32_t first, uint32_t second, uint64_t* result) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        uint32_t high = (first >> (4 * kFirstNibble[i])) & 0xF;
        uint32_t low = (second >> (4 * kSecondNibble[i])) & 0xF;
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
    BitRotateEncript(bytes, 8, kDataKey);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    if (result)
        *result = value;
}

void k7NetworkSession::DataDecript(uint64_t value, uint32_t* first, uint32_t* second) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    BitRotateDecript(bytes, 8, kDataKey);
    uint32_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
        a |= static_cast<uint32_t>(bytes[i] >> 4) << (4 * kFirstNibble[i]);
        b |= static_cast<uint32_t>(bytes[i] & 0xF) << (4 * kSecondNibble[i]);
    }
    if (first)
        *first = a;
    if (second)
        *second = b;
}
