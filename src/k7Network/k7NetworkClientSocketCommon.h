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
    const char* close;  // names the bytes a close could not deliver
};

template <class Client>
struct k7ClientSocketCommon {
    static const ClientSocketTags& Tags();

    // A copy starts closed: the connection, the event object and the held bytes stay the
    // source's. It keeps the source's connect time-out and TLS settings.
    static void CopySettings(const Client& from, Client& to) {
        to.m_nConnectTimeoutMs = from.m_nConnectTimeoutMs;
        to.m_nPollBudget = from.m_nPollBudget;
        to.m_nCloseLingerMs = from.m_nCloseLingerMs;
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

    // The steps that can be taken at once are (an address text's attempt starts now); the polls
    // take the others.
    static int BeginConnect(Client& c, const char* host, uint16_t port) {
        c.Client::DisConnect();
        c.m_nConnectError = 0;
        c.m_pConnecting = k7ClientConnection::BeginConnect(&c, host, port, c.m_nConnectTimeoutMs, Tags().connect);
        ContinueConnect(c);
        return c.m_nConnectError == 0 ? 1 : 0;
    }
    // False while a connect BeginConnect started is still under way.
    static bool ContinueConnect(Client& c) {
        if (!c.m_pConnecting)
            return true;
        if (!k7ClientConnection::ContinueConnect(c.m_pConnecting, &c.m_nConnectError, c.m_Socket, c.m_hEvent))
            return false;
        c.m_nRecvSize = 0;
        return true;
    }
    static void SetCloseLinger(Client& c, uint32_t milliseconds) {
        c.m_nCloseLingerMs = milliseconds != 0 ? milliseconds : Client::kDefaultCloseLingerMs;
    }
    static void SetPollBudget(Client& c, int bytes) { c.m_nPollBudget = bytes > 0 ? bytes : Client::kDefaultPollBudget; }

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
    // A connect under way is carried on first; once made, the same poll serves the connection.
    // Reads follow one another while bytes wait, up to the poll budget: the events are selected
    // again after each, so the close is seen once the bytes before it were read.
    static void SelectEvent(Client& c) {
        if (!ContinueConnect(c) || c.m_Socket == k7sys::INVALID_SOCKET)
            return;
        int32_t events = 0;
        if (!Poll(c, &events))
            return;
        const k7SocketHandle polled = c.m_Socket;
        c.m_nPolledBytes = 0;
        while (events & k7sys::FD_READ) {
            const int before = c.m_nPolledBytes;
            c.OnReceive();
            // A handler that closed or replaced the connection meanwhile has already dealt with it.
            if (c.m_Socket != polled)
                return;
            if (c.m_nPolledBytes == before || c.m_nPolledBytes >= c.m_nPollBudget)
                break;  // nothing more was read (a host's own OnReceive), or the budget is spent
            if (!Poll(c, &events))
                return;
        }
        if (events & k7sys::FD_CLOSE)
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
        c.m_pConnecting.reset();  // a connect under way is given up
        k7ClientConnection::Close(c.m_Socket, c.m_hEvent, c.m_nCloseLingerMs, Tags().close);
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
        c.m_nPolledBytes += result;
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
    // Selects the events again; a poll that fails on a held socket is logged and ends the connection.
    static bool Poll(Client& c, int32_t* events) {
        if (k7ClientConnection::PollEvents(c.m_Socket, c.m_hEvent, events, Tags().selectEvent))
            return true;
        k7ClientConnection::LogLastError(Tags().selectEvent);
        c.DisConnect();
        return false;
    }
    static int Connected(Client& c, bool connected) {
        if (!connected) {
            c.Client::DisConnect();
            return 0;
        }
        c.m_nRecvSize = 0;
        return 1;
    }
};
