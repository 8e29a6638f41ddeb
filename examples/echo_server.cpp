// echo_server: a completion-port TCP server that answers every frame with the same frame.
//
//   echo_server [--port 7000] [--workers 2] [--sessions 1000] [--poll 100]
//
// The host's part is all here: a session class with its parser, the pool of sessions, the session
// manager and the server context. Once a second it prints the live sessions and the messages
// echoed per second; Ctrl-C (SIGINT) or SIGTERM stops it cleanly. Port 0 lets the system choose
// (the first line names the port). Exit status: 0 after a clean stop, 1 when it cannot listen
// (the reason is printed), 2 for a bad command line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "k7Base/k7Net.h"
#include "k7ExampleArgs.h"
#include "k7Network/k7Network.h"

namespace {

std::atomic<long> g_nMessages{0};
volatile std::sig_atomic_t g_bStop = 0;
k7NetworkSessionManager* g_pManager = nullptr;

class EchoSession : public k7NetworkSession {
public:
    int PacketParsing(char* data, int count) override {
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > k7NetworkPacket::kBufferSize) {  // not our framing: drop the peer
            g_pManager->DisConnectSession(this, 0);
            return count;
        }
        if (frame > count)
            return 0;  // wait for the rest of the frame
        m_Packet.CopyToBuffer(data, frame, 0);
        SendPacketMessage(&m_Packet);
        g_nMessages.fetch_add(1, std::memory_order_relaxed);
        return frame;
    }

private:
    k7NetworkPacket m_Packet;  // only the worker dispatching this session uses it
};

// Stops the server (acceptor, then workers), then detaches and releases what the host made.
void Teardown(k7NetworkServerContext* server, std::vector<EchoSession*>& sessions) {
    server->OnDestroy();
    server->Release();
    g_pManager->DisConnectAllSession();
    g_pManager->OnDestroy();
    g_pManager->Release();
    for (EchoSession* session : sessions)
        session->Release();
}

// Prints the live sessions and the messages echoed per second until SIGINT or SIGTERM.
void Report(k7NetworkServerContext* server) {
    long last = 0;
    auto tick = std::chrono::steady_clock::now();
    while (!g_bStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = std::chrono::steady_clock::now();
        if (now - tick < std::chrono::seconds(1))
            continue;
        long total = g_nMessages.load();
        double seconds = std::chrono::duration<double>(now - tick).count();
        std::printf("sessions %d, %.0f messages/s\n", server->GetSessionCount(), (total - last) / seconds);
        std::fflush(stdout);
        last = total;
        tick = now;
    }
}

}  // namespace

int main(int argc, char** argv) {
    long portArg = 7000, workerArg = 2, sessionArg = 1000, pollArg = 100;
    k7example::Option options[] = {{"--port", &portArg, 0, 65535},
                                   {"--workers", &workerArg, 1, 256},
                                   {"--sessions", &sessionArg, 1, 100000},
                                   {"--poll", &pollArg, 0, 255}};  // microseconds per accept wait
    k7example::ParseArgs(argc, argv, "echo_server [--port 7000] [--workers 2] [--sessions 1000] [--poll 0-255 us]",
                         options, 4);
    uint16_t port = static_cast<uint16_t>(portArg);
    int workers = static_cast<int>(workerArg);
    int sessionCount = static_cast<int>(sessionArg);
    uint8_t pollTime = static_cast<uint8_t>(pollArg);
    std::signal(SIGINT, [](int) { g_bStop = 1; });
    std::signal(SIGTERM, [](int) { g_bStop = 1; });

    k7NetworkRegisterMetas();
    std::vector<EchoSession*> sessions;
    k7List list;
    for (int i = 0; i < sessionCount; ++i) {
        sessions.push_back(new EchoSession);
        sessions.back()->AddRef();  // the host's reference; the manager takes none
        list.Add(sessions.back());
    }
    g_pManager = k7NetworkSessionManager::_NewObject();
    g_pManager->OnCreate(&list);
    k7NetworkServerContext* server = k7NetworkServerContext::_NewObject();
    uint32_t address = 0x0100007F;  // 127.0.0.1 in network byte order
    if (!server->OnCreate(1, &address, &port, &pollTime, workers, g_pManager)) {
        // The failed call left its reason in the thread's last socket error.
        std::fprintf(stderr, "echo_server: cannot listen on 127.0.0.1:%u: %s (error %d)\n", port,
                     std::strerror(k7Net::GetLastSystemError()), k7Net::GetLastError());
        Teardown(server, sessions);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u (%d workers, %d sessions, poll %u us)\n", port, workers, sessionCount,
                pollTime);
    std::fflush(stdout);
    Report(server);
    Teardown(server, sessions);
    std::printf("stopped after %ld messages\n", g_nMessages.load());
    return 0;
}
