// The steps the polled client sockets share on their connection: connect within a time limit,
// close, adopt a connected socket, poll the network events (sending what is held first), read,
// send without waiting or cutting a frame, log the last socket error. An object whose TLS is
// enabled (k7NetworkClientTls.h, keyed by the owner passed in) gets TLS from Connect and Adopt;
// the other steps carry it through the platform layer, so the classes see plain bytes.
//
// Each function works on the socket and event handles the calling object owns, taken by
// reference; it keeps no state of its own. Whatever is the object's own (its receive counter,
// its virtual DisConnect, its log tags) stays with the caller. Called on the object's thread.
// Private to the library: not installed, not exported.
#pragma once
#include <cstdint>
#include <memory>

#include "k7Network/k7NetworkExport.h"
#include "k7NetworkClientConnector.h"

class k7NetworkPacket;

namespace k7ClientConnection {

// Creates the event object and a TCP socket into the given handles and connects to address
// (network byte order), port (host byte order), waiting at most timeoutMs for the peer's answer
// (then WSAETIMEDOUT); the socket stays blocking, as after a blocking connect. When owner uses
// TLS the handshake follows within what is left of timeoutMs; a refused certificate or a failed
// handshake fails the connect (WSAECONNABORTED), one not done in time too (WSAETIMEDOUT). A
// failed connect or handshake is logged with tag, with the reason; a failed socket is not. On
// false the handles stay held: the caller closes. An owner whose TLS settings were refused
// (k7ClientTls::MayConnect) is not connected at all (WSAEINVAL); nor by ConnectToHost or Adopt.
bool Connect(const void* owner, k7SocketHandle& socket, k7EventHandle& event, uint32_t address, uint16_t port,
             uint32_t timeoutMs, const char* tag, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
             const char* function = __builtin_FUNCTION());

// As Connect, to host: an IPv4 or IPv6 address given as text, or a host name. The name's lookup
// and the connect share the time limit: a name service that does not answer ends the call
// within it too. With several addresses the connect tries them IPv6 first, IPv4 a short moment
// later, and keeps the first connection made (k7sysHappyEyeballs.h). A failure is logged with
// tag and the reason; on false the handles stay held, as after Connect: the caller closes. When owner
// uses TLS the handshake follows as after Connect, within what is left of the time, the server's
// certificate checked against the name the host gave to EnableTls, else against host.
bool ConnectToHost(const void* owner, k7SocketHandle& socket, k7EventHandle& event, const char* host, uint16_t port,
                   uint32_t timeoutMs, const char* tag, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

// Starts a connect as ConnectToHost does that returns at once: *connecting takes it, and
// ContinueConnect advances it at each poll.
inline std::unique_ptr<k7ClientConnector> BeginConnect(const void* owner, const char* host, uint16_t port,
                                                       uint32_t timeoutMs, const char* tag,
                                                       const char* file = __builtin_FILE(),
                                                       int line = __builtin_LINE(),
                                                       const char* function = __builtin_FUNCTION()) {
    return std::make_unique<k7ClientConnector>(owner, host, port, timeoutMs, tag, file, line, function);
}

// Advances the connect under way without waiting. False while it is; true once it ended (and
// connecting is released): *error is 0 and socket and event hold the connection (the TLS
// handshake done), or *error tells why it failed (logged) and the handles are left as they were.
bool ContinueConnect(std::unique_ptr<k7ClientConnector>& connecting, int* error, k7SocketHandle& socket,
                     k7EventHandle& event);

// Closes the event object and the socket (shut down both ways) and marks both handles closed; a
// TLS connection sends close_notify after the bytes sent before. The bytes sends accepted go out
// in the background within lingerMs; a peer that has not taken them all by then is reset and the
// bytes it missed are logged under lossTag. The thread's last error stays as it was.
void Close(k7SocketHandle& socket, k7EventHandle& event, uint32_t lingerMs, const char* lossTag);

// True when socket is a live handle that Adopt may take. Else logs "<tag> lastError = 10038"
// with the reason (a system descriptor is not a handle) and returns false.
bool CanAdopt(k7SocketHandle socket, const char* tag, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
              const char* function = __builtin_FUNCTION());

// Takes over a connected socket with a new event object. The event object and a different
// socket held before are closed rather than leaked. When owner uses TLS the handshake starts now
// and the polls finish it (sends wait for it); false, logged with tag, when TLS cannot start on
// that socket (the socket is held all the same).
bool Adopt(const void* owner, k7SocketHandle& socket, k7EventHandle& event, k7SocketHandle adopted, const char* tag,
           const char* file = __builtin_FILE(), int line = __builtin_LINE(),
           const char* function = __builtin_FUNCTION());

// Sends what the socket takes now of the bytes held from earlier sends, then selects read,
// write and close on the socket again and reads which of them hold now into *events. False when
// the selection failed (the socket's last error tells why; *events is 0). A failed send of held
// bytes is not reported here: the connection's end shows in the events. A TLS connection that
// ended abnormally (a failed handshake or record, a stream cut without close_notify) is logged
// once with tag and the reason.
bool PollEvents(k7SocketHandle socket, k7EventHandle event, int32_t* events, const char* tag,
                const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                const char* function = __builtin_FUNCTION());

// One read as recv(socket, buffer, length, 0): bytes, 0 for the peer's orderly end, -1 with the
// last error set. Through TLS when the socket has it (never waiting then).
int Receive(k7SocketHandle socket, char* buffer, int length);

// Sends length bytes, a frame or several, without waiting and without ever cutting one: what
// the socket cannot take now of bytes it took in part is held (in the socket, in the layer) and
// goes out on later polls, before any later bytes, or before the end of the stream when the
// socket is closed. Returns length when sent or held; 0 for a length of 0 or less; -1, logged
// with tag, when nothing was taken: the socket took none of the bytes and none were held
// (WSAEWOULDBLOCK), bytes are held and these would raise them above holdLimit (WSAENOBUFS), or
// the send failed (*cut is set when part of these bytes went out before the failure).
int Send(k7SocketHandle socket, const char* data, int length, int holdLimit, const char* tag, bool* cut,
         const char* file = __builtin_FILE(), int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

// False, with WSAEMSGSIZE logged under tag, when the packet's size word announces a frame longer
// than the packet holds (bytes loaded from a faulty peer): sending it would read past the packet.
bool FrameFitsPacket(const k7NetworkPacket& packet, const char* tag, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

// Logs "<tag> lastError = <the last socket error>" through k7Net::GetError. The line names the
// caller's source position (these defaults), not this helper's.
void LogLastError(const char* tag, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                  const char* function = __builtin_FUNCTION());

}  // namespace k7ClientConnection
