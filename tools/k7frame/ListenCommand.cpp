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

const char* const kHelp =
    "usage: k7frame listen PORT [--bind ADDRESS] [--echo] [--scramble KEY] [--count N] [--timeout S]\n"
    "                      [--sessions N] [--no-dump]\n"
    "\n"
    "Listens on ADDRESS:PORT (default 127.0.0.1) with the library's server and prints every frame a\n"
    "client sends: its connection, size word, scramble flag, protocol and a hex/ASCII dump of the\n"
    "data. A size word over the limit closes that connection; a close in the middle of a frame is\n"
    "reported as a cut frame (both end the run with status 4).\n"
    "\n"
    "  --bind ADDRESS  dotted IPv4 address to listen on (0.0.0.0: every interface)\n"
    "  --echo          send every frame back to its client unchanged\n"
    "  --scramble KEY  show scrambled frames descrambled with KEY (32-bit)\n"
    "  --count N       stop after N frames\n"
    "  --timeout S     stop after S seconds (status 3 when --count frames did not come)\n"
    "  --sessions N    connections at a time (default 64)\n"
    "  --no-dump       frame lines only, no data dump\n"
    "Stops on SIGINT or SIGTERM.\n"
    "\n";

volatile std::sig_atomic_t g_bStop = 0;

}  // namespace

int ListenCommand::Parse(int argc, char** argv, int first) {
    Arguments args("listen", kHelp, argc, argv, first);
    std::optional<std::string> port;
    while (std::optional<std::string> next = args.NextOwn(&m_Key, &m_bDump)) {
        const std::string& option = *next;
        if (option == "--bind") {
            in_addr parsed{};
            if (!args.Value(option, &m_Bind))
                return kExitUsage;
            if (inet_pton(AF_INET, m_Bind.c_str(), &parsed) != 1)
                return args.Fail("--bind takes a dotted IPv4 address, not \"" + m_Bind + "\"");
        } else if (option == "--echo") {
            m_bEcho = true;
        } else if (option == "--count" || option == "--sessions") {
            if (!args.Number(option, 100000, option == "--count" ? &m_nCount : &m_nSessions))
                return kExitUsage;
        } else if (option == "--timeout") {
            if (!args.Seconds(option, &m_dTimeout))
                return kExitUsage;
        } else if (option.size() > 1 && option[0] == '-') {
            return args.Fail("unknown option " + option);
        } else if (port) {
            return args.Fail("takes one PORT");
        } else {
            port = option;
        }
    }
    if (args.Failed())
        return kExitUsage;
    uint64_t number = 0;
    if (!port)
        return args.Fail("takes PORT");
    if (!ParseUnsigned(*port, 0xFFFF, &number) || number == 0)
        return args.Fail("PORT must be 1-65535, not \"" + *port + "\"");
    if (m_nSessions < 1)
        return args.Fail("--sessions must be at least 1");
    m_nPort = static_cast<uint16_t>(number);
    return kExitOk;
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
        sessions.back()->AddRef();
        list.Add(sessions.back());
    }
    manager->OnCreate(&list);

    k7NetworkServerContext* server = k7NetworkServerContext::_NewObject();
    in_addr bind{};
    inet_pton(AF_INET, m_Bind.c_str(), &bind);
    uint32_t address = bind.s_addr;
    uint16_t port = m_nPort;
    uint8_t pollTime = 100;  // microseconds on each listening socket
    int status = kExitOk;
    if (!server->OnCreate(1, &address, &port, &pollTime, 1, manager)) {
        int code = k7Net::GetLastError();
        std::fprintf(stderr, "k7frame listen: cannot listen on %s:%u: %s (error %d)\n", m_Bind.c_str(), m_nPort,
                     k7NetworkErrorText(code), code);
        status = kExitConnection;
    } else {
        std::printf("listening on %s:%u\n", m_Bind.c_str(), m_nPort);
        std::fflush(stdout);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(m_dTimeout);
        bool counted = false;
        while (!g_bStop && !counted && (m_dTimeout == 0 || std::chrono::steady_clock::now() < deadline))
            counted = board.WaitForLimit(std::chrono::milliseconds(50));  // wakes for the stop signal too
        if (m_nCount > 0 && !counted && !g_bStop)
            status = kExitTimeout;
    }
    server->OnDestroy();  // the acceptor, then the worker, stop here
    server->Release();
    manager->DisConnectAllSession();
    manager->OnDestroy();
    manager->Release();
    for (ListenSession* session : sessions)
        session->Release();
    if (status == kExitOk && board.SawFramingError())
        status = kExitFraming;
    return status;
}

}  // namespace k7frame
