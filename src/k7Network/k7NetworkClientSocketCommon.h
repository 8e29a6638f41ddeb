// What k7NetworkClientSocket and k7NetworkClientSocket2 do alike, written once over the class:
// connect (by address or host text), adopt a socket, poll, send, close, copy, and the first steps
// of taking a read's result. The classes differ in how the held bytes become messages
// (TakeMessages, each class's own) and in the names their log lines carry (ClientSocketTags).
//
// Every function works on the object it is given, on the object's thread, as a member would.
// A call written Client::DisConnect is the class's own (safe in constructors, destructors and
// assignment); a plain DisConnect or OnReceive reaches the host's override, as the members did.
// Private to the library: not installed.
#pragma once
#include <cstdint>
#include <cstring>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7NetworkClientConnection.h"
#include "k7NetworkClientTls.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysSocket.h"

// The log tags of one client class.
struct ClientSocketTags {
    const char* connect;
    const char* setSocket;
    const char* selectEvent;
    const char* send;
    const char* receive;
    const char* enableTls;
};

template <class Client>
struct k7ClientSocketCommon {
    static const ClientSocketTags& Tags();

    // A copy starts closed: the connection, the event object and the held bytes stay the
    // source's. It keeps the source's connect time-out and TLS settings.
    static void CopySettings(const Client& from, Client& to) {
        to.m_nConnectTimeoutMs = from.m_nConnectTimeoutMs;
        k7ClientTls::Copy(&from, &to);
    }
    // The target closes its own connection and is then closed, as a fresh copy is.
    static void Assign(Client& to, const Client& from) {
        if (&to == &from)
            return;
        to.k7ElementBase::operator=(from);
        to.Client::DisConnect();
        CopySettings(from, to);
    }
    static void Destroy(Client& c) {
        c.Client::DisConnect();
        k7ClientTls::Forget(&c);
    }

    static void SetConnectTimeout(Client& c, uint32_t milliseconds) {
        c.m_nConnectTimeoutMs = milliseconds != 0 ? milliseconds : Client::kDefaultConnectTimeoutMs;
    }
    static int EnableTls(Client& c, const k7NetworkTlsClientOptions& options) {
        return k7ClientTls::Enable(&c, options, Tags().enableTls) ? 1 : 0;
    }

    // Handles still held from an earlier connection are closed first, and a failed connect ends
    // closed, so the object never leaks a socket or an event object and can always connect again.
    static int Connect(Client& c, uint32_t address, uint16_t port) {
        c.Client::DisConnect();
        return Connected(c, k7ClientConnection::Connect(&c, c.m_Socket, c.m_hEvent, address, port,
                                                        c.m_nConnectTimeoutMs, Tags().connect));
    }
    static int ConnectTo(Client& c, const char* host, uint16_t port) {
        c.Client::DisConnect();
        return Connected(c, k7ClientConnection::ConnectToHost(&c, c.m_Socket, c.m_hEvent, host, port,
                                                              c.m_nConnectTimeoutMs, Tags().connect));
    }

    // An event object or another socket held before is closed rather than leaked.
    static int SetSocket(Client& c, k7SocketHandle socket) {
        if (!k7ClientConnection::CanAdopt(socket, Tags().setSocket))
            return 0;  // a value that is no live handle is refused; the object stays as it was
        const bool adopted = k7ClientConnection::Adopt(&c, c.m_Socket, c.m_hEvent, socket, Tags().setSocket);
        c.m_nRecvSize = 0;
        return adopted ? 1 : 0;
    }

    // A closed object has nothing to poll and says nothing: a host's frame loop may keep polling
    // it. A poll that fails on a held socket is logged once and ends the connection.
    static void SelectEvent(Client& c) {
        if (c.m_Socket == k7sys::INVALID_SOCKET)
            return;
        int32_t events = 0;
        if (!k7ClientConnection::PollEvents(c.m_Socket, c.m_hEvent, &events, Tags().selectEvent)) {
            k7ClientConnection::LogLastError(Tags().selectEvent);
            c.DisConnect();
            return;
        }
        const k7SocketHandle polled = c.m_Socket;
        if (events & k7sys::FD_READ)
            c.OnReceive();
        // A handler that closed or replaced the connection meanwhile has already dealt with it.
        if ((events & k7sys::FD_CLOSE) && c.m_Socket == polled)
            c.DisConnect();
    }

    // Reads once into the free end of the receive buffer (at most length bytes) and hands the
    // result to the class's ReceiveProcess.
    static void ReceiveInto(Client& c, int length) {
        c.ReceiveProcess(k7ClientConnection::Receive(c.m_Socket, c.m_RecvBuffer + c.m_nRecvSize, length));
    }
    static int ReadLength(const Client& c) {
        const int room = Client::kRecvBufferSize - c.m_nRecvSize;
        return room < Client::kReadSize ? room : Client::kReadSize;
    }

    static int Send(Client& c, const char* data, int length) {
        if (c.m_Socket == k7sys::INVALID_SOCKET)
            return 0;
        bool cut = false;
        const int result = k7ClientConnection::Send(c.m_Socket, data, length, Client::kSendHoldLimit, Tags().send, &cut);
        if (cut)
            c.DisConnect();  // a failed send left the frame cut: the stream is not usable any further
        return result;
    }
    // A frame longer than the packet's buffer is refused like a failed send: -1, logged, nothing
    // written.
    static int Send(Client& c, k7NetworkPacket* packet) {
        if (!k7ClientConnection::FrameFitsPacket(*packet, Tags().send))
            return -1;
        return c.SendPacketMessage(packet->GetPacketBuffer(), packet->GetPacketSize());
    }

    static void Close(Client& c) {
        k7ClientConnection::Close(c.m_Socket, c.m_hEvent);
        c.m_nRecvSize = 0;
    }

    // A read's result joins the held bytes: false when there is nothing to deliver (no bytes, or
    // a failure or an overflow, which close the connection).
    static bool Hold(Client& c, int result) {
        if (result == k7sys::SOCKET_ERROR) {
            k7ClientConnection::LogLastError(Tags().receive);
            c.DisConnect();
            return false;
        }
        if (result == 0)
            return false;
        c.m_nRecvSize += result;
        if (c.m_nRecvSize > Client::kRecvBufferSize) {
            c.DisConnect();
            return false;
        }
        return true;
    }
    // Drops the first consumed held bytes (delivered).
    static void Drop(Client& c, int consumed) {
        c.m_nRecvSize -= consumed;
        if (consumed > 0 && c.m_nRecvSize > 0)
            std::memmove(c.m_RecvBuffer, c.m_RecvBuffer + consumed, static_cast<size_t>(c.m_nRecvSize));
    }

private:
    static int Connected(Client& c, bool connected) {
        if (!connected) {
            c.Client::DisConnect();
            return 0;
        }
        c.m_nRecvSize = 0;
        return 1;
    }
};
