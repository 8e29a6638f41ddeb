// The transport of a plain connection (private to the layer): the owner's bytes are the socket's.
//
// A read receives straight into the owner's buffer; a write that finds nothing queued before it
// goes to the socket at once, and only what the socket does not take is queued. It has no
// opening, holds nothing, and sends nothing of its own at the end.
//
// Ownership and threads: stateless; one object (SharedPlainTransport) serves every plain
// connection, on any thread, each call under its socket's lock.
#pragma once
#include "sys/net/k7sysTransport.h"

namespace k7sys {

class PlainTransport final : public Transport {
public:
    bool Opened() const override { return true; }
    EndCause Failure() const override { return EndCause::None; }
    int64_t OpeningDeadlineMs() const override { return INT64_MAX; }
    void ExpireOpening() override {}
    void Open(LockedSocketIo&) override {}

    TransportRead Read(LockedSocketIo& sock, char* buffer, size_t capacity) override;
    TransportWrite Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) override;
    void Flush(WriteQueue&) override {}
    bool QueueBytes(const char* bytes, size_t length, WriteQueue& out) override;
    bool QueueClose(WriteQueue&) override { return false; }
    size_t PendingBytes() const override { return 0; }
};

}  // namespace k7sys
