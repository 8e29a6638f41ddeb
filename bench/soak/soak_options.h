// Command line of bench/soak. The host process and the client process it starts read the same
// options; the client process gets two more (--role clients, --port).
#pragma once
#include <string>
#include <vector>

#include "soak_client_kind.h"

namespace soak {

struct SoakOptions {
    double seconds = 20;         // how long the clients come and go
    int connections = 300;       // client connections held at once
    int workers = 2;             // server worker threads
    int sessions = 0;            // session pool; 0: connections * 5/4 + 64
    int clientThreads = 2;       // threads of the client process
    int floodRate = 200;         // connects a second that close at once
    int silentRate = 100;        // connects a second that send an over-long size word and go silent
    int pushRate = 400;          // host-stream frames a second sent from host threads
    int kickRate = 10;           // sessions a second disconnected by a host thread
    int refusedRate = 1000;      // refused connects a second made by the host process itself
    double restartEvery = 6;     // seconds between server stop/starts; 0: never
    int ulimit = 0;              // descriptor limit of the server process; 0: unchanged
    int queueCapKb = 1024;       // the library's per-connection write queue bound
    int rssSlackMb = 48;         // RSS allowed above the start once everything is gone
    int maxAcceptorShare = 25;   // acceptor thread, percent of the server process's CPU time
    int hangMs = 10000;          // a connect answered neither by a welcome nor a close
    unsigned seed = 1;
    bool quiet = false;          // no progress lines
    bool noTls = false;          // no clients over TLS (nor the server's TLS listener)
    bool noIpv6 = false;         // no clients over IPv6 (nor the server's ::1 listener)
    bool noProxy = false;        // no clients through a PROXY protocol listener
    bool noIdle = false;         // no idle time-out on the server, no clients that go idle
    int idleTimeoutMs = 3000;    // the server's idle time-out; 0: none (as --no-idle)
    bool noWebSocket = false;    // no WebSocket players (nor the server's WebSocket listener)

    std::string role;            // "clients" in the client process
    // Where the client process finds the server (filled by the host process for it).
    int port = 0;                // plain frames on 127.0.0.1
    int tlsPort = 0;             // TLS on 127.0.0.1; 0: none
    int ipv6Port = 0;            // plain frames on ::1; 0: none
    int proxyPort = 0;           // a PROXY header, then plain frames, on 127.0.0.1; 0: none
    int wsPort = 0;              // a WebSocket upgrade, then frames in binary messages; 0: none
    int wssPort = 0;             // the same over TLS; 0: none
    std::string tlsCa;           // the CA file that issued the server's certificate

    // The idle time-out the server runs with, 0 for none.
    int IdleTimeout() const { return noIdle ? 0 : idleTimeoutMs; }
    // How long after its last byte an idle client waits for the server's close before it counts
    // as held: the time-out, the server's sweep (about 100 ms) and a slowed server's delay.
    int IdleBound() const { return IdleTimeout() + (hangMs / 10 > 1000 ? hangMs / 10 : 1000); }
    int SessionPool() const { return sessions > 0 ? sessions : connections * 5 / 4 + 64; }
    // The client families of the run: the host's switches, or in the client process the
    // listeners the host gave it.
    MixSwitches Switches() const {
        const bool clients = role == "clients";
        return {ulimit == 0, clients ? tlsPort != 0 : !noTls, clients ? ipv6Port != 0 : !noIpv6,
                clients ? proxyPort != 0 : !noProxy, IdleTimeout() != 0, clients ? wsPort != 0 : !noWebSocket};
    }
    // The arguments that give these options, with the server's ports and CA, to the client process.
    std::vector<std::string> ClientArguments() const;
};

}  // namespace soak

namespace k7cli { class CommandLine; }

namespace soak {

// Declares every option on commandLine, each filling its field of options.
void DeclareOptions(k7cli::CommandLine& commandLine, SoakOptions& options);

// The paragraphs of soak --help.
const char* Summary();
const char* Checks();

}  // namespace soak
