// `k7frame listen PORT ...`: runs the library's own server (one worker) on PORT and prints every
// frame a client sends; with --echo each frame goes back unchanged. Stops on SIGINT or SIGTERM,
// after --count frames, or at --timeout. With --tls-cert and --tls-key its clients speak TLS and
// the frames shown are the plain ones inside. With --proxy-protocol every connection starts with
// a PROXY header from a named balancer, and its line shows the player's address from it.
//
// Runs on the calling thread; owns the sessions, the manager and the server context for the run.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

class k7NetworkServerContext;

namespace k7frame {

class ListenCommand {
public:
    // argv[first] is the first argument after "listen". Parse gives kExitOk or the usage status;
    // Execute, after a good Parse, the exit status of the run.
    int Parse(int argc, char** argv, int first);
    int Execute();

private:
    bool Configure(k7NetworkServerContext* server) const;

    uint16_t m_nPort = 0;
    std::string m_Bind = "127.0.0.1";
    bool m_bEcho = false;
    std::optional<uint32_t> m_Key;
    int m_nCount = 0;        // 0: until stopped
    double m_dTimeout = 0;   // 0: no time limit
    int m_nSessions = 64;
    bool m_bDump = true;
    std::string m_TlsCert;  // empty: plain TCP
    std::string m_TlsKey;
    std::string m_ProxyFrom;  // empty: connections start with their frames
};

}  // namespace k7frame
