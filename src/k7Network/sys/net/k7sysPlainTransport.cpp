/*
 * Moves bytes between a plain connection's socket and its owner without changing them. Read turns
 * one receive into a typed result; Write sends directly or joins the socket's send queue,
 * depending on whether bytes already wait there. One static object serves all users, which is why
 * the deleter compares pointers before it deletes.
 */
#include "sys/net/k7sysPlainTransport.h"

#include <cerrno>

#include "sys/net/k7sysSocketIo.h"
#include "sys/os/k7sysError.h"

namespace k7sys {

TransportRead PlainTransport::Read(LockedSocketIo& sock, char* buffer, size_t capacity) {
    if (!sock.io.read.readable)
        return {};
    int error = 0;
    const ssize_t n = sock.Receive(buffer, capacity, &error);
    if (n == LockedSocketIo::kWouldBlock)
        return {};
    if (n == LockedSocketIo::kReceiveFailed)
        return {TransportRead::Kind::Failed, 0, error, CauseOfReceiveError(error)};  // a reset
    if (n == 0)
        return {TransportRead::Kind::End};  // the peer's close
    return {TransportRead::Kind::Bytes, static_cast<DWORD>(n)};
}

TransportWrite PlainTransport::Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) {
    SendState& send = sock.io.send;
    if (gather || !send.queue.Empty()) {
        send.queue.Append(bytes, length);
        return TransportWrite::Queued;
    }
    size_t n = 0;  // nothing queued: the bytes may go out at once
    if (!SendWhatFits(sock.fd, bytes, length, &n)) {
        // Saved first: FailWrites may change errno, and both forms of the error must come from the
        // same failure.
        const int systemErrno = errno;
        sock.FailWrites(WsaErrorFromErrno(systemErrno));
        SetLastErrorFromErrno(systemErrno);
        return TransportWrite::Failed;
    }
    if (n == length)
        return TransportWrite::Sent;
    // A short send means the socket is full: if it took 300 of 1000 bytes, the last 700 are queued
    // and later writes line up behind them.
    send.writable = false;
    send.queue.Append(bytes + n, length - n);
    return TransportWrite::Queued;
}

bool PlainTransport::QueueBytes(const char* bytes, size_t length, WriteQueue& out) {
    out.Append(bytes, length);
    return true;
}

Transport* SharedPlainTransport() {
    static PlainTransport plain;
    return &plain;
}

void TransportDeleter::operator()(Transport* transport) const {
    if (transport != SharedPlainTransport())
        delete transport;
}

}  // namespace k7sys
