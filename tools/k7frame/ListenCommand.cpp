/*
 * Runs a listening server for one command and turns the way it ended into an exit status. Parse
 * gathers and cross-checks the options; Execute builds a pool of sessions, gives it to a manager,
 * starts the server with that manager and then only waits. Frames are handled by the sessions,
 * which report to a shared ListenBoard. The wait ends on a signal, the frame limit or the
 * deadline, after which the server is stopped before the sessions are torn down.
 */
#include "ListenCommand.h"

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include "Arguments.h"
#include "ExitCode.h"
#include "FramePrinter.h"
#include "ListenBoard.h"
#include "ListenSession.h"
#include "Values.h"
#include "k7Base/k7Net.h"

namespace k7frame {

namespace {

const char* const kSummary =
    "Listens on ADDRESS:PORT (default 127.0.0.1; IPv4 or IPv6) with the library's server and prints\n"
    "every frame a client sends: its connection (with the peer's address as the sessions see it),\n"
    "size word, scramble flag, protocol and a hex/ASCII dump of the\n"
    "data. A size word over the limit closes that connection; a close in the middle of a frame is\n"
    "reported as a cut frame (both end the run with status 4). Stops on SIGINT or SIGTERM.\n";

// The signal handlers do nothing but set this flag, which is what a handler may portably do; the
// wait loop in Execute polls it.
volatile std::sig_atomic_t g_bStop = 0;

}  // namespace

int ListenCommand::Parse(int argc, char** argv, int first) {
    Arguments args("listen", kSummary);
    args.Line().Positional("PORT", Arguments::NumberReader("PORT", 0xFFFF, [this](uint64_t value) {
        m_nPort = static_cast<uint16_t>(value);
    }), "TCP port to listen on, 1-65535");
    args.Line().Custom("bind", "ADDRESS",
                       "IPv4 or IPv6 address to listen on (0.0.0.0: every IPv4 interface;\n"
                       ":: every interface, IPv4 clients included)",
                       [this](const char* value, std::string* problem) {
                           // An in6_addr has room for either family's result. The parsed value is
                           // dropped, as only the validity of the text matters here.
                           in6_addr parsed{};
                           m_Bind = value;
                           if (inet_pton(AF_INET, value, &parsed) == 1 || inet_pton(AF_INET6, value, &parsed) == 1)
                               return true;
                           *problem = "--bind takes an IPv4 or IPv6 address, not \"" + m_Bind + "\"";
                           return false;
                       }).Default(m_Bind.c_str());
    args.Line().Flag("echo", &m_bEcho, "send every frame back to its client unchanged");
    args.Common(&m_Key, &m_bDump, "show scrambled frames descrambled with KEY (32-bit)");
    args.Number("count", &m_nCount, 100000, "stop after N frames; 0: until stopped").Default("0");
    args.Seconds("timeout", &m_dTimeout, "stop after S seconds (status 3 when --count frames did not come);\n"
                                         "0: no time limit").Default("0");
    args.Number("sessions", &m_nSessions, 100000, "connections at a time").Default("64");
    args.Line().Text("tls-cert", &m_TlsCert, "serve TLS with this certificate chain (PEM, the server's\n"
                                             "certificate first); needs --tls-key", "FILE").Default("none: plain TCP");
    args.Line().Text("tls-key", &m_TlsKey, "the private key of --tls-cert (PEM)", "FILE").Default("none");
    args.Line().Text("proxy-protocol", &m_ProxyFrom,
                     "every connection starts with a PROXY protocol header (v1 or v2) from one\n"
                     "of these balancer addresses or networks (\"127.0.0.1, 10.0.0.0/8\"); the\n"
                     "connection lines show the player's address from it", "FROM").Default("none");
    int parsed = args.Parse(argc, argv, first);
    if (parsed != kExitOk)
        return parsed;
    // The number reader caps the port at 65535 but lets 0 through, so zero is turned down here.
    if (m_nPort == 0)
        return args.Fail("PORT must be 1-65535, not \"0\"");
    if (m_nSessions < 1)
        return args.Fail("--sessions must be at least 1");
    // True when exactly one of the two was given; both or neither is fine.
    if (m_TlsCert.empty() != m_TlsKey.empty())
        return args.Fail("--tls-cert and --tls-key go together");
    return kExitOk;
}

// TLS and the PROXY protocol as the command line asks; false (said on standard error) when the
// library refuses the files or the list.
bool ListenCommand::Configure(k7NetworkServerContext* server) const {
    // An option left empty is skipped, so the server is configured only for what was asked.
    // Execute calls this before the server starts listening, so the settings are in place for the
    // first connection.
    if (!m_TlsCert.empty() && !server->SetTlsCertificate(m_TlsCert.c_str(), m_TlsKey.c_str())) {
        std::fprintf(stderr, "k7frame listen: cannot use --tls-cert %s with --tls-key %s\n", m_TlsCert.c_str(),
                     m_TlsKey.c_str());
        return false;
    }
    if (!m_ProxyFrom.empty() && !server->SetProxyProtocol(m_ProxyFrom.c_str())) {
        std::fprintf(stderr, "k7frame listen: --proxy-protocol takes addresses and networks (\"127.0.0.1, "
                             "10.0.0.0/8\"), not \"%s\"\n", m_ProxyFrom.c_str());
        return false;
    }
    return true;
}

int ListenCommand::Execute() {
    std::signal(SIGINT, [](int) { g_bStop = 1; });
    std::signal(SIGTERM, [](int) { g_bStop = 1; });
    k7NetworkRegisterMetas();
    FramePrinter printer(stdout, m_Key, m_bDump);
    ListenBoard board(printer, m_nCount);
    k7NetworkSessionManager* manager = k7NetworkSessionManager::_NewObject();
    std::vector<ListenSession*> sessions;
    k7List list;
    for (int i = 0; i < m_nSessions; ++i) {
        sessions.push_back(new ListenSession(&board, manager, m_bEcho));
        // A reference held by this function, so the pointers in sessions stay valid until the loop
        // at the end releases them, after the manager is gone.
        sessions.back()->AddRef();
        list.Add(sessions.back());
    }
    manager->OnCreate(&list);

    k7NetworkServerContext* server = k7NetworkServerContext::_NewObject();
    const char* address = m_Bind.c_str();
    // Only IPv6 text contains a colon. Brackets keep the address apart from the port: \"::1\" with
    // port 9000 is shown as [::1]:9000.
    const bool six = m_Bind.find(':') != std::string::npos;
    const std::string shown = six ? "[" + m_Bind + "]" : m_Bind;
    uint16_t port = m_nPort;
    uint8_t pollTime = 100;  // microseconds on each listening socket
    int status = kExitOk;
    if (!Configure(server)) {
        status = kExitUsage;
    } else if (!server->OnCreateAt(1, &address, &port, &pollTime, 1, manager, 1)) {
        // Fetched before anything is printed, since later calls could replace the last error.
        int code = k7Net::GetLastError();
        std::fprintf(stderr, "k7frame listen: cannot listen on %s:%u: %s (error %d)\n", shown.c_str(), m_nPort,
                     k7NetworkErrorText(code), code);
        status = kExitConnection;
    } else {
        std::printf("listening on %s:%u%s%s%s\n", shown.c_str(), m_nPort, m_TlsCert.empty() ? "" : " (TLS)",
                    m_ProxyFrom.empty() ? "" : " (PROXY protocol from ", m_ProxyFrom.empty() ? "" : (m_ProxyFrom + ")").c_str());
        std::fflush(stdout);
        // The steady clock keeps the limit unaffected by changes to the system time. With a
        // timeout of 0 the loop never looks at this value.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(m_dTimeout);
        bool counted = false;
        // The handlers do not notify the board, so waiting in slices of 50 ms bounds how long a
        // signal goes unnoticed.
        while (!g_bStop && !counted && (m_dTimeout == 0 || std::chrono::steady_clock::now() < deadline))
            counted = board.WaitForLimit(std::chrono::milliseconds(50));  // wakes for the stop signal too
        // Running out of time counts as a failure only if frames were asked for: --timeout 10
        // alone ends with 0, but with --count 3 and two frames received it ends with 3.
        if (m_nCount > 0 && !counted && !g_bStop)
            status = kExitTimeout;
    }
    // The server stops first so that no worker is still dispatching to a session while the manager
    // disconnects them all. The board and printer are locals declared earlier, so they outlive
    // this whole sequence.
    server->OnDestroy();  // the acceptor, then the worker, stop here
    server->Release();
    manager->DisConnectAllSession();
    manager->OnDestroy();
    manager->Release();
    for (ListenSession* session : sessions)
        session->Release();
    // Read after the teardown because closing a session can itself report a cut frame. A timeout
    // or a failed start keeps its own status.
    if (status == kExitOk && board.SawFramingError())
        status = kExitFraming;
    return status;
}

}  // namespace k7frame
