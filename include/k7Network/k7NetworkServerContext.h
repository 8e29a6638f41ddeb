// k7NetworkServerContext: starts and stops a TCP server with one call each.
//
// OnCreate makes the completion handler (port and workers) and then the acceptor (listening
// sockets and thread); OnDestroy stops the acceptor first and the workers second. A second
// OnCreate first stops what the first one started. The sessions
// and the session manager stay the host's: the context neither disconnects nor releases them.
//
// Ownership and threads: holds one reference on the handler and on the acceptor, none on the
// manager. All calls on the host's thread. A copy starts empty (no handler, acceptor or manager).
#pragma once
#include <cstdint>

#include "k7NetworkExport.h"
#include "k7NetworkServerStatistics.h"

class k7NetworkAcceptor;
class k7NetworkCompletionHandler;
class k7NetworkSessionManager;

class K7NET_API k7NetworkServerContext : public k7ElementBase {
public:
    k7NetworkServerContext();
    // A copy without a server (no acceptor, handler or manager).
    k7NetworkServerContext(const k7NetworkServerContext& other);
    // Keeps this context as it is: a server is never shared by copying.
    k7NetworkServerContext& operator=(const k7NetworkServerContext& other);
    ~k7NetworkServerContext() override;

    K7_DECLARE_FACTORY(k7NetworkServerContext)

    // count listening sockets (addresses in network byte order, ports in host byte order, poll
    // times in microseconds) and worker threads; 1 when the server runs, 0 on failure. A port of
    // 0 lets the system choose one, which is written back into ports.
    virtual int OnCreate(uint8_t count, uint32_t* addresses, uint16_t* ports, uint8_t* pollTimes, int workers,
                         k7NetworkSessionManager* manager);
    // As OnCreate, on IPv4 or IPv6 addresses given as text: "0.0.0.0", "127.0.0.1", "::" (every
    // interface), "::1", an interface's address ("fe80::1%eth0"); no name lookup. With dualStack
    // 1 an IPv6 socket takes IPv4 connections too (the sessions see their IPv4 addresses), with 0
    // IPv6 ones only. A text that is no address is logged and fails the call (0), as a port that
    // cannot be bound does.
    int OnCreateAt(uint8_t count, const char* const* addresses, uint16_t* ports, uint8_t* pollTimes, int workers,
                   k7NetworkSessionManager* manager, int dualStack);
    // Does nothing; a derived context may use it for its own periodic work.
    virtual void OnUpdate(int value);
    // Stops the acceptor, then the workers; 1.
    virtual int OnDestroy();
    // The manager's live-session count (while the context holds a manager).
    int GetSessionCount();
    // Fills stats with what the running server has done; 1, or 0 when no server runs (stats is
    // then left as it was). Each worker's busy share covers the time since previous was read
    // when previous is a record of the same server run (the caller's last one, typically; it
    // may be stats itself), else the time since the worker started.
    int GetStatistics(k7NetworkServerStatistics* stats, const k7NetworkServerStatistics* previous = nullptr);

    // Makes every listening address of the next OnCreate a TLS listener. Its connections do the
    // TLS handshake (TLS 1.2 at least, 1.3 preferred) inside the completion port, without holding
    // a worker, before a session is created for them: the session's OnCreate comes after the
    // handshake, and the session then sends and receives the same plain frames as without TLS (a
    // connection whose handshake fails never reaches a session). certChainPemFile holds the server's certificate
    // followed by the chain up to (not including) the root, keyPemFile its private key, both PEM;
    // clientCaFile, when not null, asks every client for a certificate issued by one of the CAs
    // in that PEM file and refuses the connection without one. Null certChainPemFile and
    // keyPemFile turn TLS off again. The files are read now: 1, or 0 (with one logged line) when
    // they cannot be read or the key does not belong to the certificate. A failed handshake, a
    // handshake that times out or finds the cap reached, a record that fails its check, and an end
    // without close_notify each close the connection and are counted apart (GetStatistics). A
    // session's orderly close sends close_notify after the frames it queued.
    int SetTlsCertificate(const char* certChainPemFile, const char* keyPemFile, const char* clientCaFile = nullptr);
    // As SetTlsCertificate, for listening address index alone (its position in OnCreate's arrays);
    // it wins over the setting for every address, and null files make that address plain.
    int SetTlsCertificateFor(uint8_t index, const char* certChainPemFile, const char* keyPemFile,
                             const char* clientCaFile = nullptr);
    // Bounds the TLS handshakes of the next OnCreate, per listening address: a handshake not done
    // within timeoutMs milliseconds (a silent peer, a dripped hello) ends its connection, and at
    // most maxInProgress handshakes are under way. A connection accepted at that cap takes the
    // place of the oldest handshake that is silent (no whole hello yet) or whose peer address
    // holds more than its share (SetTlsHandshakesPerAddress), which ends (closedByTlsHandshakeEvicted);
    // when none gives way, or its own address holds its share already, it is closed at once
    // (closedByTlsHandshakeLimit). 0 keeps a default: 10000 ms and 1024.
    void SetTlsHandshakeLimits(uint32_t timeoutMs, uint32_t maxInProgress);
    // The share of the handshake cap one peer address may keep while others wait, for the next
    // OnCreate (an IPv4 address; an IPv6 one by its /64). 0 keeps the default: an eighth of the
    // cap (128 of 1024).
    void SetTlsHandshakesPerAddress(uint32_t maxPerAddress);

    // Makes every listening address of the next OnCreate expect the PROXY protocol (version 1
    // text or version 2 binary, as a TCP load balancer sends it) from the balancers in
    // trustedFrom: addresses and networks separated by commas or spaces ("10.0.0.0/8, ::1"; an
    // IPv4 entry also matches its IPv4-mapped IPv6 form, and an entry in that form is the IPv4
    // address; a link-local entry names its link, "fe80::5%eth0", and matches on that link
    // alone: one without is refused). Each connection's header is read and
    // removed inside the completion port before the session is created: the session's OnCreate
    // and its address accessors see the client the header names (a LOCAL or UNKNOWN header keeps
    // the connection's own address; a client's IPv6 address reaches the IPv4 accessors as
    // OnCreateAt states), and its first read starts with the bytes after the header. On a TLS
    // address the handshake follows the header. A connection from an address not in the list, and
    // one with no header, a malformed, cut or over-long one, or one not whole within the header
    // time-out, is closed without reaching a session and counted apart (GetStatistics); so is one
    // accepted while as many connections as the TLS handshake cap (SetTlsHandshakeLimits) wait for
    // their header. Null or "" turns the protocol off. 1, or 0 (with one logged line, the setting
    // unchanged) when an entry is no address or network.
    int SetProxyProtocol(const char* trustedFrom);
    // As SetProxyProtocol, for listening address index alone (its position in OnCreate's arrays);
    // it wins over the setting for every address, and null or "" makes that address expect none.
    int SetProxyProtocolFor(uint8_t index, const char* trustedFrom);
    // The time a PROXY header has to arrive whole, from the accept, for the next OnCreate; 0 keeps
    // the default, 3000 ms.
    void SetProxyHeaderTimeout(uint32_t timeoutMs);
    // For the next OnCreate: a connection whose peer sends no byte for timeoutMs is ended (the
    // session is disconnected as after the peer's close, counted in closedByIdle); 0, the
    // default, ends none. Checked about every 100 ms, so a connection ends up to that much later.
    void SetIdleTimeout(uint32_t timeoutMs);

    // Makes every listening address of the next OnCreate a WebSocket listener, for browser
    // players (an HTML5 or WebGL build reaches a server only over WebSocket): each connection's
    // HTTP/1.1 upgrade request for path ("/play") is read and answered inside the completion
    // port before the session is created, after the PROXY header and the TLS handshake when the
    // address has them (wss://). The session then reads and sends the same frames as on a plain
    // connection: the payload of the player's binary messages is its byte stream (a frame may span
    // messages, a message may hold several), and what it sends goes out as binary messages. The
    // browser's Origin must be one of origins (commas or spaces between them:
    // "https://game.example, http://localhost:8080"; "*" accepts any page, "" none), so that
    // another site's page cannot use a player's browser; a client that names no Origin is not a
    // browser and is not checked. subprotocol, when not null, is agreed with a client that offers
    // it. A request for another path is answered 404, another origin 403, another WebSocket
    // version 426, anything else that is not a valid upgrade 400; a text message, a message over
    // the cap, a frame against the protocol and a ping flood close the connection with their
    // WebSocket status. Each is counted apart (GetStatistics). Pings are answered, and the
    // player's close ends the connection after the frames queued before it. Null path turns
    // WebSocket off. 1, or 0 (with one logged line, the setting unchanged) when path is not a
    // path or an origin not an origin.
    int SetWebSocket(const char* path, const char* origins, const char* subprotocol = nullptr);
    // As SetWebSocket, for listening address index alone (its position in OnCreate's arrays); it
    // wins over the setting for every address, and a null path makes that address plain.
    int SetWebSocketFor(uint8_t index, const char* path, const char* origins, const char* subprotocol = nullptr);
    // Bounds the WebSocket connections of the next OnCreate, per listening address: an upgrade
    // request not whole within upgradeTimeoutMs milliseconds ends its connection, one accepted
    // while maxUpgrades are under way is closed at once, and a message (all its fragments) over
    // maxMessageBytes closes its connection. 0 keeps a default: 10000 ms, 1024 and 1 MiB.
    void SetWebSocketLimits(uint32_t upgradeTimeoutMs, uint32_t maxUpgrades, uint32_t maxMessageBytes);

private:
    void Stop();
    bool StartWorkers(int workers, k7NetworkSessionManager* manager);

public:
    k7NetworkAcceptor* m_pAcceptor;                    // one reference
    k7NetworkCompletionHandler* m_pCompletionHandler;  // one reference
    k7NetworkSessionManager* m_pSessionManager;        // the host's, no reference
};
