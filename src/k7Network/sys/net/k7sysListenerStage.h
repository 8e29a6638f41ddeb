// What the connections of one listening socket go through before its owner accepts them (private
// to the layer): the PROXY header of a load balancer, read and removed, then the TLS handshake,
// then the WebSocket upgrade (k7sysWebSocketTransport.h).
//
// A listening socket with a ListenerStage (SetListenerStage) hands its owner's accept only
// connections whose stage is done. accept takes the connections waiting in the system, starts
// the stage of each on the listener's completion port (k7sysConnectionStage.h; the port's threads
// receive for it, no caller waits on a peer) and returns one that is ready, with the peer address
// the stage found (the player's, when a PROXY header named one). A connection that fails its
// stage is closed by the port and counted there (as accepted, and ended with its cause); it never
// reaches the owner. select reports the listening socket readable while a connection is ready.
//
// Bounds: a PROXY header must be whole within the header time-out, a handshake within the TLS
// listener's; at most maxInProgress connections wait for their header at once, and at most the
// TLS listener's cap are in their handshake (k7sysTlsListener.h; without PROXY, from the accept
// on); an upgrade must be answered within the WebSocket listener's time-out and at most its cap
// are under way (k7sysWebSocketListener.h); one over a cap is closed at once. A connection from an address the PROXY list does not name is closed at once: its
// header is never read.
//
// Ownership and threads: shared (std::shared_ptr) by the listening socket's entry and by the
// stage of every connection accepted on it; the settings are fixed once made, the rest is guarded
// by its mutex. Any thread. The mutex is taken after a socket's lock, never before; sockets are
// closed with it released.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "sys/net/k7sysCappedCount.h"
#include "sys/os/k7sysTypes.h"

struct sockaddr_storage;

namespace k7sys {

class AddressList;
class PortCore;
class TlsListener;
class WebSocketListener;

// A PROXY header slower than this ends its connection: a balancer sends it with the connection.
constexpr DWORD kDefaultProxyHeaderTimeoutMs = 3000;
// Connections waiting for their PROXY header on one listening socket.
constexpr DWORD kDefaultMaxStages = 1024;

class ListenerStage {
public:
    // tls: the listener's TLS (null: plain). proxyFrom: the balancers it takes PROXY headers from
    // (null: no header is expected). webSocket: the listener's WebSocket (null: frames come as
    // they are). A time-out or a cap of 0 takes the default.
    ListenerStage(std::shared_ptr<TlsListener> tls, std::shared_ptr<const AddressList> proxyFrom,
                  std::shared_ptr<WebSocketListener> webSocket, DWORD headerTimeoutMs, DWORD maxInProgress);
    ~ListenerStage();
    ListenerStage(const ListenerStage&) = delete;
    ListenerStage& operator=(const ListenerStage&) = delete;

    const std::shared_ptr<TlsListener>& Tls() const { return m_Tls; }
    const std::shared_ptr<WebSocketListener>& WebSocket() const { return m_WebSocket; }
    const AddressList* ProxyFrom() const { return m_ProxyFrom.get(); }
    DWORD HeaderTimeoutMs() const { return m_nHeaderTimeoutMs; }
    // The port whose threads drive the stages (null once it has gone); set once, before the
    // first accept. Not owned: a port's last owner must never be a thread of that port.
    std::shared_ptr<PortCore> Port() const { return m_Port.lock(); }
    void BindPort(const std::shared_ptr<PortCore>& port) { m_Port = port; }

    // Counts one more connection waiting for its header; false, counting nothing, at the cap.
    bool BeginStage() { return m_Stages.TryAdd(); }
    void EndStage() { m_Stages.Remove(); }
    DWORD StagesInProgress() const { return m_Stages.Value(); }

    // s is in its stage (so that Close ends it too). False when the listener has closed.
    bool Track(SOCKET s);
    // s's stage ended: ready (waits for accept) or failed (forgotten). False when s is not to
    // wait (failed, or the listener has closed): the caller closes it.
    bool Finish(SOCKET s, bool ready);
    // The connection ready longest, or INVALID_SOCKET.
    SOCKET TakeReady();
    // A descriptor that polls readable while a connection is ready; -1 if none could be made.
    int ReadyEvent() const { return m_nReadyEvent; }
    // The listening socket has closed: every connection ready or in its stage is closed now.
    void Close();

private:
    const std::shared_ptr<TlsListener> m_Tls;
    const std::shared_ptr<const AddressList> m_ProxyFrom;
    const std::shared_ptr<WebSocketListener> m_WebSocket;
    const DWORD m_nHeaderTimeoutMs;
    CappedCount m_Stages;  // connections waiting for their header
    const int m_nReadyEvent;
    std::weak_ptr<PortCore> m_Port;

    std::mutex m_Mutex;  // guards the three below
    bool m_bClosed = false;
    std::unordered_set<SOCKET> m_InStage;
    std::deque<SOCKET> m_Ready;
};

// The addresses and networks of text (k7sysAddressList.h) as a list of balancers a stage takes
// PROXY headers from; null, with the entry that is neither in *bad, when one is not an address or
// a network.
std::shared_ptr<const AddressList> ParseBalancerList(const std::string& text, std::string* bad);

// Makes listening hand its owner only connections whose stage is done, the stages driven by the
// threads of port (null stage: plain accepts again). False (WSAENOTSOCK, ERROR_INVALID_PARAMETER)
// when listening is not an open socket or port no completion port. Defined with the port's calls
// (k7sysCompletionPort.cpp).
bool SetListenerStage(SOCKET listening, HANDLE port, std::shared_ptr<ListenerStage> stage);

// Starts the stage of s, just accepted on a listening socket with stage listener, from peer: the
// listener's port receives for it from now on. False when it failed at once (an address the
// listener takes no header from, the cap): the caller closes s, which counts it. Defined with the
// stage (k7sysConnectionStage.cpp).
bool BeginStage(SOCKET s, const std::shared_ptr<ListenerStage>& listener, const ::sockaddr_storage& peer);

// Takes the connection ready longest on listener, if any: the owner has it from now on (its
// stage is let go). *peer is the address the stage found. INVALID_SOCKET when none is ready.
SOCKET TakeStagedConnection(ListenerStage& listener, ::sockaddr_storage* peer);

}  // namespace k7sys
