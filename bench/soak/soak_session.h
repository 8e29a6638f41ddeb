// SoakSession: the soak host's session. It answers the soak's frames (soak_wire.h): welcomes a
// connection that says hello, echoes, relays a note to another connection, answers a burst
// request with the largest frames, and replies to a goodbye before it disconnects. Host threads
// push frames to it and kick it (a notice, then the disconnect).
//
// Every frame the host sends to a connection goes out under the session's m_Lock, which also
// guards the connection's host state (id, counts, closing), so the counts in a reply or notice
// match the bytes sent before it. The lock is never held while the manager's mutex is taken;
// OnCreate and OnDestroy take it under the manager's mutex. Frames of a lost or refused
// send are not counted: a refused echo, reply or burst end is the host's to account for.
#pragma once
#include <k7Network/k7Network.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace soak {

class SoakHost;

class SoakSession : public k7NetworkSession {
public:
    // Flags this host gives DisConnectSession besides the library's 0 and 1.
    static constexpr int kKickFlag = 2;

    explicit SoakSession(SoakHost* host) : m_pHost(host) {}

    // The pool is made before the run's starting RSS is read: its memory is made resident here,
    // so that what the run's end finds above the start is growth, not the pool's buffers (about
    // 18 KiB a session) being touched for the first time by the traffic.
    static void* operator new(std::size_t size) noexcept {
        void* memory = k7ElementBase::operator new(size);
        if (memory)
            std::memset(memory, 0, size);
        return memory;
    }
    static void operator delete(void* memory) noexcept { k7ElementBase::operator delete(memory); }

    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override;
    int OnDestroy(int flag) override;
    int PacketParsing(char* data, int count) override;

    // Host threads. Push sends one host-stream frame to a registered connection; Kick sends the
    // notice and disconnects; Relay sends a relay note. Each is false when the session has no
    // registered connection (or it is closing, or the send was refused).
    bool Push();
    bool Kick();
    bool Relay();

private:
    bool Registered() const { return m_nConnId >= 0 && !m_bClosing; }
    int Violation(int count);
    void CheckPeer(uint32_t id, uint32_t from);
    void Welcome(uint32_t id);
    int Echo(const char* frame, int bytes, bool relay, int count);
    void Burst();
    int Bye(int count);
    // Sends the frame in m_Packet; callers hold m_Lock.
    bool SendHostFrame(uint16_t proto, uint32_t seq, uint32_t aux, int dataBytes);

    SoakHost* m_pHost;
    std::mutex m_Lock;             // guards everything below
    k7NetworkPacket m_Packet;      // every frame this host sends to the connection
    int64_t m_nConnId = -1;        // the client's id once it said hello, else -1
    bool m_bClosing = false;       // a reply, notice or drop is under way: nothing more goes out
    uint32_t m_nHostSeq = 0;       // host-stream frames accepted by the send
    uint32_t m_nEchoes = 0;        // echoes accepted by the send
    uint64_t m_nLease = 0;         // bumped by every OnCreate
    uint64_t m_nKickLease = 0;     // the lease a kick was meant for
    uint32_t m_nRng = 0x1234567;   // relay targets (under m_Lock)
};

}  // namespace soak
