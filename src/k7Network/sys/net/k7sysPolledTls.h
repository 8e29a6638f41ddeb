// PolledTls: the TLS of one polled client socket (private to the layer), between the socket's
// bytes and the plain bytes its owner reads and sends (k7sysPolledIo.h is the public face).
//
// Pump moves bytes as far as they go without waiting: the stream's outgoing records into the
// socket's queue of unsent bytes and on to the socket, the socket's bytes into the stream while
// it wants them, and the plain bytes sent before the handshake was done (held, in order) into
// records once it is. Plain bytes are never sent before the handshake is done. The socket's end
// is told to the stream, which then reports an orderly end only after close_notify.
//
// Ownership and threads: owned by its socket's table entry (SocketEntry::tls); every call is
// made with the entry's lock held, so any thread may drive it. The queue passed in is the
// socket's own (SocketIo::send.queue): what it holds goes out before the FIN when the socket closes.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sys/net/k7sysTlsStream.h"

namespace k7sys {

class TlsContext;
class WriteQueue;

class PolledTls {
public:
    // Ciphertext held in the socket's queue above which sends are refused, and writes report
    // that the socket has no room.
    static constexpr size_t kQueueLimit = 256 * 1024;

    PolledTls(std::shared_ptr<TlsContext> context, const std::string& serverName);

    // Moves bytes as described above. A failed receive of the socket ends the stream's input;
    // a failed send drops the queue and every later record.
    void Pump(int fd, WriteQueue& queue);

    // Up to capacity decrypted bytes into out: the count (> 0); 0 for the end after close_notify
    // once every byte before it was read; -1 when nothing waits now (*error 0) or the connection
    // ended otherwise (*error WSAECONNRESET: the stream was cut without close_notify, or reset;
    // WSAECONNABORTED: the handshake or a record failed).
    ssize_t Read(int fd, WriteQueue& queue, char* out, size_t capacity, int* error);

    // Takes n plain bytes for the peer: encrypted now, or held until the handshake is done.
    // n, or -1 taking nothing with *error WSAENOBUFS (more than holdLimit bytes would wait),
    // WSAESHUTDOWN (closing), or the reason the connection ended.
    ssize_t Write(int fd, WriteQueue& queue, const char* data, size_t n, size_t holdLimit, int* error);

    // Queues close_notify behind the bytes written (plain bytes still held for a handshake that
    // never finished are dropped); later writes fail.
    void End(int fd, WriteQueue& queue);

    // What the owner polls: bytes or an abnormal end to read, an orderly end, room to write.
    bool Readable() const;             // a Read would return bytes or the abnormal end
    bool Closed(int* error) const;     // the input ended and every byte was read (*error as Read's)
    bool HandshakeDone() const { return m_Stream.HandshakeDone(); }
    bool Failed() const;               // the handshake or a record failed
    bool WantsSocketInput() const { return !m_bSocketEnded && m_Stream.WantsInput(); }
    // The reason the connection ended abnormally, once (then ""), for the owner's log.
    std::string TakeEndReason();
    const TlsStream& Stream() const { return m_Stream; }

private:
    void Flush(int fd, WriteQueue& queue);
    bool Receive(int fd);
    int EndError() const;

    TlsStream m_Stream;
    std::string m_HeldPlain;    // plain bytes sent before the handshake was done
    bool m_bSocketEnded = false;
    int m_nSocketErrno = 0;     // why the socket's receive failed; 0 for its FIN
    bool m_bSendFailed = false;
    int m_nSendErrno = 0;       // why the socket's send failed
    bool m_bEnding = false;     // End was called
    bool m_bReasonTaken = false;
};

}  // namespace k7sys
