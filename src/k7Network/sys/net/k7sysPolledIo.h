// Reads and writes of a polled client socket (one driven by event selection, on no completion
// port), in the shape of ReadFile/WriteFile with an overlapped record, and sends that never cut
// a frame.
//
// Each call is tried at once without waiting, whatever the socket's blocking mode: what would
// block fails with ERROR_IO_PENDING having done nothing. So no operation ever stays outstanding
// after the call, and bytes of a write reported as pending were not written (a later write of
// the same bytes never sends them twice). A read of 0 bytes means the peer closed. Handles that
// are not sockets go to ReadFile/WriteFile. The completion port's own overlapped path is not used.
//
// PolledSend keeps what the socket could not take of a send (the rest of a frame) in the
// socket's queue of unsent bytes, in the layer; later sends go behind it, SendHeld (the owner's
// poll) sends it as the socket takes it, and closing the socket sends it before the end of the
// stream (k7sysLinger.h). The queue is guarded by the socket's lock; any thread may call.
//
// TLS: StartTls puts a client's TLS between a connected socket and these calls. From then on
// they carry plain bytes (PolledRecv, PolledReadFile, PolledWriteFile, PolledSend) and poll
// plain events (PolledEnumNetworkEvents), and each of them advances the handshake; plain bytes
// sent before it is done are held, in order, and go out after it. The TLS state lives in the
// socket's table entry under the socket's lock and ends with the socket.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "sys/net/k7sysSocket.h"
#include "sys/os/k7sysHandle.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class TlsContext;

BOOL PolledReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL PolledWriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);

// Sends length bytes (> 0) behind the bytes held for the socket, without waiting: what the
// socket takes now goes out, and the rest of a send it took in part is held. Returns length when
// the bytes went out or are held; else SOCKET_ERROR, nothing of them taken, with
// WSAEWOULDBLOCK when nothing is held and the socket took none of them, or WSAENOBUFS when bytes
// are held and these would raise them above holdLimit (the socket's own lock serialises sends,
// so the bound holds for any number of callers). A failed send ends with SOCKET_ERROR and its
// error; whatever was held is dropped, and *cut tells that part of these bytes went out.
int PolledSend(SOCKET s, const char* data, int length, size_t holdLimit, bool* cut);

// As PolledSend, but bytes the socket takes none of now are held too (within holdLimit): for
// bytes the caller has already taken for sending, whose sending must not fail for want of room.
int PolledSendOrHold(SOCKET s, const char* data, int length, size_t holdLimit, bool* cut);

// Sends what the socket takes now of the bytes held for it: 0, or SOCKET_ERROR with the send's
// error (the held bytes are dropped; the connection's end shows in the next event poll).
int SendHeld(SOCKET s);

// recv(s, buffer, length, 0); through TLS when the socket has it, never waiting then (no plain
// byte yet: SOCKET_ERROR with WSAEWOULDBLOCK).
int PolledRecv(SOCKET s, char* buffer, int length);

// WSAEnumNetworkEvents. For a TLS socket the events are about plain bytes: FD_READ while
// decrypted bytes wait, or when the connection ended abnormally and a read reports it (fails with
// WSAECONNRESET for a stream cut without close_notify or reset, WSAECONNABORTED for a failed
// handshake or record); FD_WRITE once the handshake is done and the socket has room; FD_CLOSE
// once every decrypted byte was read and the peer sent close_notify (error 0) or the connection
// ended otherwise (the read's error).
int PolledEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events);

// Starts TLS as the client on a connected stream socket that is on no completion port; the
// ClientHello goes out now. serverName is what the server's certificate must name (a host
// name or an IP address). 0, or SOCKET_ERROR (WSAEINVAL: no such socket, or TLS already started).
int StartTls(SOCKET s, std::shared_ptr<TlsContext> context, const std::string& serverName);

// Drives the handshake started by StartTls, waiting at most timeoutMs. 0 once it is done; else
// SOCKET_ERROR with WSAETIMEDOUT (not done in time) or why the connection ended (WSAECONNABORTED
// for a refused certificate or a failed handshake, WSAECONNRESET for the peer's end), and the
// reason as text in *reason.
int FinishTlsHandshake(SOCKET s, DWORD timeoutMs, std::string* reason);

// Queues close_notify behind the bytes sent so far (the socket's close sends them, then the
// FIN); later sends fail. Nothing for a socket without TLS.
void EndTls(SOCKET s);

// Bounds the graceful close of s (k7sysLinger.h) to lingerMs for a peer that takes nothing as
// for one that has not taken everything, and has the bytes such a peer missed logged under
// lossTag (a string that lives as long as the process).
void SetCloseLinger(SOCKET s, DWORD lingerMs, const char* lossTag);

// Why the socket's TLS connection ended abnormally, the first time it is asked; else "".
std::string TakeTlsEndReason(SOCKET s);

}  // namespace k7sys
