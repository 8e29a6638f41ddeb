// k7ClientConnector: one connect of a polled client to a host given as text, in steps that wait
// no longer than their caller allows: the name's lookup (k7sysResolver.h), the attempts on its
// addresses (k7sysHappyEyeballs.h), then, when the owner uses TLS (k7NetworkClientTls.h), the
// handshake. The whole connect ends by one deadline; its failure is logged once with the tag and
// the reason and leaves the reason as the thread's last error.
//
// A blocking connect advances it to the deadline in one call; a connect from a host's frame loop
// advances it a step at each poll without waiting (Advance(Clock::now())). A name service that
// never answers holds neither: the lookup runs on its own thread and is left behind.
//
// Ownership and threads: used by the thread of the object it connects; it owns the attempts'
// sockets and the connection until TakeSocket hands it over, and closes what it still holds
// when destroyed. Private to the library: not installed, not exported.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "k7Network/k7NetworkExport.h"

namespace k7sys {
class Resolver;
class HappyEyeballs;
}  // namespace k7sys

class k7ClientConnector {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the connect of owner to host, port (host byte order) within timeoutMs. tag and the
    // source position name the log line of a failure.
    k7ClientConnector(const void* owner, const char* host, uint16_t port, uint32_t timeoutMs, const char* tag,
                      const char* file, int line, const char* function);
    ~k7ClientConnector();
    k7ClientConnector(const k7ClientConnector&) = delete;
    k7ClientConnector& operator=(const k7ClientConnector&) = delete;

    // Advances the connect, waiting until `until` at most (never past the deadline). False while
    // it is under way; true once it ended: connected (TakeSocket gives the connection) or failed
    // (Error tells why, logged).
    bool Advance(Clock::time_point until);
    // The connection once Advance ended with one (K7_INVALID_SOCKET otherwise); the caller owns it.
    k7SocketHandle TakeSocket();
    // 0 while under way or connected; else the WSAE* code of the failure.
    int Error() const { return m_nError; }
    // The moment by which the connect ends.
    Clock::time_point Deadline() const { return m_Deadline; }

private:
    enum class Stage { Resolving, Connecting, Handshaking, Ended };

    bool Resolve(Clock::time_point until);
    bool Connect(Clock::time_point until);
    bool Handshake(Clock::time_point until);
    bool Connected();
    // Ends the connect as failed: error (with the system's errno) is logged after the tag with what.
    bool Fail(int error, int systemError, const std::string& what);

    const void* m_pOwner;
    std::string m_Host;
    uint16_t m_nPort;
    uint32_t m_nTimeoutMs;
    Clock::time_point m_Deadline;
    const char* m_Tag;
    const char* m_File;
    int m_nLine;
    const char* m_Function;

    Stage m_Stage = Stage::Resolving;
    std::unique_ptr<k7sys::Resolver> m_pResolver;
    std::unique_ptr<k7sys::HappyEyeballs> m_pAttempts;
    std::string m_ServerName;  // the name the server's certificate must carry; empty: no TLS
    k7SocketHandle m_Socket;   // the connection once made
    int m_nError = 0;
};
