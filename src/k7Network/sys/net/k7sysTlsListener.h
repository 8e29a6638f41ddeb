// The TLS of one listening socket: the server's TLS context and the bounds of its handshakes
// (private to the layer).
//
// Every connection accepted on a listening socket whose stage has a TlsListener
// (k7sysListenerStage.h) is a TLS connection: the completion port does its handshake before the
// owner gets the connection (k7sysTlsServerConnection.h). The listener counts the handshakes in
// progress, in the order they began, and per peer address. While fewer than the cap are in
// progress every connection begins its handshake. At the cap, as servers facing slowloris do, the
// oldest handshake that is silent (no whole hello from its peer yet) or whose address holds more
// than its share of the cap gives way to the newcomer: it is marked (Evicted) and ended by its
// connection's next look at it (counted as EndCause::TlsHandshakeEvicted), and its place is the
// newcomer's at once. A newcomer whose address holds its share already, or for which no
// handshake gives way, is not started but ended at once (EndCause::TlsHandshakeLimit). So one
// address cannot keep the others out: its connections beyond its share give way to theirs.
//
// Ownership and threads: shared (std::shared_ptr) by the listening socket's entry and by every
// connection accepted on it while that connection lives; the settings are fixed once made, the
// count is guarded by the listener's mutex (never held while anything else is locked by it).
// A Handshake belongs to its connection, which ends it (EndHandshake) before it goes; any thread.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sys/os/k7sysTypes.h"

struct sockaddr_storage;

namespace k7sys {

class TlsContext;

// A handshake that takes longer is ended; a peer that opens and says nothing, or drips its hello,
// holds its connection no longer than this.
constexpr DWORD kDefaultTlsHandshakeTimeoutMs = 10000;
// Handshakes in progress on one listening socket: each holds a session and about 50 KiB of TLS
// state, and a healthy client finishes its handshake within a few round trips.
constexpr DWORD kDefaultTlsMaxHandshakes = 1024;
// The default share of one address, as a part of the cap: an eighth (128 of 1,024).
constexpr DWORD kDefaultTlsHandshakeShareDivisor = 8;

class TlsListener {
public:
    // Where a handshake's peer comes from, as the share counts it: an IPv4 address (a mapped one
    // too) whole, an IPv6 address by its /64 (one host's share, however many addresses it has).
    using AddressKey = std::array<uint8_t, 16>;

    // One handshake in progress, as its listener counts it.
    class Handshake {
    public:
        // The listener gave this handshake's place to a newcomer: its connection ends.
        bool Evicted() const { return m_bEvicted.load(std::memory_order_acquire); }

    private:
        friend class TlsListener;
        std::atomic<bool> m_bEvicted{false};
        // Guarded by the listener's mutex:
        AddressKey m_Address{};
        bool m_bSilent = true;
        bool m_bCounted = false;
        std::list<Handshake*>::iterator m_At;
    };

    // A time-out of 0, a cap of 0 or a share of 0 takes the default.
    TlsListener(std::shared_ptr<TlsContext> context, DWORD handshakeTimeoutMs, DWORD maxHandshakes,
                DWORD maxPerAddress = 0);
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    const std::shared_ptr<TlsContext>& Context() const { return m_Context; }
    DWORD HandshakeTimeoutMs() const { return m_nTimeoutMs; }
    DWORD MaxHandshakes() const { return m_nMaxHandshakes; }
    DWORD MaxPerAddress() const { return m_nMaxPerAddress; }

    // Counts one more handshake in progress, from peer, into handshake; false, counting nothing,
    // when it is refused (see above).
    bool BeginHandshake(Handshake& handshake, const ::sockaddr_storage& peer);
    // The peer's hello came whole: the handshake is no longer silent.
    void Heard(Handshake& handshake);
    // The handshake ended (done, failed, or its connection gone); nothing for one not counted or
    // one that gave way.
    void EndHandshake(Handshake& handshake);
    DWORD HandshakesInProgress() const;

    static AddressKey KeyOf(const ::sockaddr_storage& peer);

private:
    struct KeyHash {
        size_t operator()(const AddressKey& key) const;
    };
    // The oldest handshake that gives way to a newcomer at the cap; null when none does. Under
    // the mutex.
    Handshake* Yielding();
    void Uncount(Handshake& handshake);

    const std::shared_ptr<TlsContext> m_Context;
    const DWORD m_nTimeoutMs;
    const DWORD m_nMaxHandshakes;
    const DWORD m_nMaxPerAddress;

    mutable std::mutex m_Mutex;  // guards the two below and the handshakes' own fields
    std::list<Handshake*> m_InProgress;  // oldest first
    std::unordered_map<AddressKey, DWORD, KeyHash> m_PerAddress;
};

}  // namespace k7sys
