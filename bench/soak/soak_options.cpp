#include "soak_options.h"

#include <cstdio>
#include <cstdlib>

#include "k7CommandLine.h"

namespace soak {
std::vector<std::string> SoakOptions::ClientArguments() const {
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%g", v);
        return std::string(text);
    };
    std::vector<std::string> arguments = {"--role", "clients", "--port", std::to_string(port),
            "--seconds", number(seconds), "--connections", std::to_string(connections),
            "--client-threads", std::to_string(clientThreads), "--flood-rate", std::to_string(floodRate),
            "--silent-rate", std::to_string(silentRate),
            "--hang-ms", std::to_string(hangMs), "--seed", std::to_string(seed),
            "--idle-timeout", std::to_string(IdleTimeout())};
    if (tlsPort)
        arguments.insert(arguments.end(), {"--tls-port", std::to_string(tlsPort), "--tls-ca", tlsCa});
    if (ipv6Port)
        arguments.insert(arguments.end(), {"--ipv6-port", std::to_string(ipv6Port)});
    if (proxyPort)
        arguments.insert(arguments.end(), {"--proxy-port", std::to_string(proxyPort)});
    if (wsPort)
        arguments.insert(arguments.end(), {"--ws-port", std::to_string(wsPort)});
    if (wssPort)
        arguments.insert(arguments.end(), {"--wss-port", std::to_string(wssPort)});
    return arguments;
}

void DeclareOptions(k7cli::CommandLine& line, SoakOptions& o) {
    line.Real("seconds", &o.seconds, 0.001, 7 * 86400.0, "how long clients come and go");
    line.Integer("connections", &o.connections, 1, 50000, "client connections held at once");
    line.Integer("workers", &o.workers, 1, 64, "server worker threads");
    line.Integer("sessions", &o.sessions, 1, 200000, "session pool").Default("connections*5/4+64");
    line.Integer("client-threads", &o.clientThreads, 1, 64, "threads of the client process");
    line.Integer("flood-rate", &o.floodRate, 0, 100000, "connects a second that close at once");
    line.Integer("silent-rate", &o.silentRate, 0, 100000,
                 "connects a second that send an over-long size word, then stay\n"
                 "silent without closing for 5 s");
    line.Integer("push-rate", &o.pushRate, 0, 1000000, "frames a second sent by host threads");
    line.Integer("kick-rate", &o.kickRate, 0, 100000, "sessions a second disconnected by a host thread");
    line.Integer("refused-rate", &o.refusedRate, 0, 1000000,
                 "connects a second from the server's own process (a\n"
                 "k7NetworkClientSocket) to a closed port: its sockets share the\n"
                 "server's descriptor numbers");
    line.Real("restart-every", &o.restartEvery, 0, 7 * 86400.0, "seconds between server stop/starts, 0 never");
    line.Custom("ulimit", "N", "descriptor limit of the server process (exhaustion), 16 or more;\n0 unchanged",
                [&o](const char* value, std::string* problem) {
                    char* end = nullptr;
                    long limit = std::strtol(value, &end, 10);
                    if (end != value && *end == '\0' && (limit == 0 || (limit >= 16 && limit <= (1 << 20)))) {
                        o.ulimit = static_cast<int>(limit);
                        return true;
                    }
                    *problem = std::string("--ulimit wants 0 or a whole number from 16 to 1048576, not \"") + value + "\"";
                    return false;
                })
        .Default("0");
    line.Integer("queue-cap-kb", &o.queueCapKb, 1, 1 << 20,
                 "the library's write queue bound per connection, for the memory\nbudget", "KB");
    line.Integer("rss-slack-mb", &o.rssSlackMb, 0, 1 << 20, "RSS allowed above the start at the end", "MB");
    line.Integer("max-acceptor-share", &o.maxAcceptorShare, 1, 100,
                 "acceptor thread's share of the server process's CPU time,\n"
                 "percent (a spinning acceptor takes most of it, whatever the\n"
                 "machine's load)", "P");
    line.Integer("hang-ms", &o.hangMs, 100, 3600000,
                 "a connect answered neither by a welcome nor a close within MS\n"
                 "counts as hung, as does an over-long size word not closed", "MS");
    line.Custom("idle-timeout", "MS",
                "the server's idle time-out (a connection whose peer sends nothing\n"
                "for MS ends): 0 for none, else 3000 to 20000 (the stalling\n"
                "and silent TLS clients pause for up to 2.5 s)",
                [&o](const char* value, std::string* problem) {
                    char* end = nullptr;
                    long ms = std::strtol(value, &end, 10);
                    if (end != value && *end == '\0' && (ms == 0 || (ms >= 3000 && ms <= 20000))) {
                        o.idleTimeoutMs = static_cast<int>(ms);
                        return true;
                    }
                    *problem = std::string("--idle-timeout wants 0 or a whole number from 3000 to 20000, not \"") + value + "\"";
                    return false;
                })
        .Default("3000");
    line.Integer("seed", &o.seed, 0, 0x7FFFFFFF, "random seed");
    line.Flag("quiet", &o.quiet, "no progress lines");
    line.Custom("role", "clients", "run as the client process (the host process starts it so)",
                [&o](const char* value, std::string* problem) {
                    o.role = value;
                    if (o.role == "clients")
                        return true;
                    *problem = "--role is clients, not \"" + o.role + "\"";
                    return false;
                });
    line.Integer("port", &o.port, 1, 65535, "the server's port (client process)").Default("none");
    line.Flag("no-tls", &o.noTls, "no clients over TLS");
    line.Flag("no-ipv6", &o.noIpv6, "no clients over IPv6 (::1)");
    line.Flag("no-proxy", &o.noProxy, "no clients through a listener that expects the PROXY protocol");
    line.Flag("no-websocket", &o.noWebSocket, "no WebSocket players (good and hostile)");
    line.Integer("ws-port", &o.wsPort, 1, 65535, "the server's WebSocket port (client process)").Default("none");
    line.Integer("wss-port", &o.wssPort, 1, 65535, "the server's WebSocket port over TLS (client process)")
        .Default("none");
    line.Flag("no-idle", &o.noIdle, "no idle time-out on the server and no clients that go idle");
    line.Integer("tls-port", &o.tlsPort, 1, 65535, "the server's TLS port (client process)").Default("none");
    line.Text("tls-ca", &o.tlsCa, "the CA file of the server's certificate (client process)", "FILE")
        .Default("none");
    line.Integer("ipv6-port", &o.ipv6Port, 1, 65535, "the server's port on ::1 (client process)").Default("none");
    line.Integer("proxy-port", &o.proxyPort, 1, 65535, "the server's PROXY protocol port (client process)")
        .Default("none");
}

const char* Summary() {
    return "Runs the library's server (server context, session manager, sessions) on 127.0.0.1 (plain\n"
           "and TLS) and ::1 and, in a second process, clients that come and go for the given time:\n"
           "well-behaved clients (plain sockets and k7NetworkClientSocket, over IPv4, IPv6 and TLS)\n"
           "that check every byte they get back, and clients that stall, drip one byte at a time, send\n"
           "garbage or over-long size words, half-close, reset mid-frame, stop reading, pipeline hard,\n"
           "ask for bursts, or flood connects, and TLS clients that send garbage or a cut ClientHello,\n"
           "stay silent after the handshake or end without close_notify, and clients that come\n"
           "through a listener expecting the PROXY protocol as made-up players, WebSocket\n"
           "players, plain and over TLS (frames cut across binary messages and several in\n"
           "one), and hostile ones\n"
           "(bad upgrades, unmasked, text and over-long control frames, endless fragments,\n"
           "not reading), and clients that go idle until the server's idle time-out. The host\n"
           "sends from other threads, relays between sessions, replies and then disconnects,\n"
           "connects to a closed port from its own process (so descriptor numbers churn),\n"
           "disconnects sessions from other threads and stops and starts the server context.\n"
           "At the end it prints its figures and checks and exits 1 on any loss, cross or leak.\n";
}

const char* Checks() {
    return "checks: bytes crossed between connections, frames lost, reordered or corrupted, replies\n"
           "and kick notices before the disconnect, readers cut off, hung connects, a handle value\n"
           "repeated within 10 s, session count back to 0, descriptors, RSS and the library's live\n"
           "blocks (k7mem) back to their start, peak memory within the per-connection budget, the\n"
           "acceptor's share of the CPU, the peer address each session sees, TLS ends counted with\n"
           "their causes, idle clients ended\n"
           "by the idle time-out in time and counted, WebSocket refusals answered and counted.\n"
           "Only 127.0.0.1 and ::1 are used.\n"
           "exit status: 0 when every check passed, 1 when one failed, 2 for a bad command line.\n";
}

}  // namespace soak
