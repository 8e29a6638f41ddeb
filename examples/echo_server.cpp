// echo_server: a completion-port TCP server that answers every frame with the same frame.
//
//   echo_server --port P [--workers 2] [--sessions 1000] [--poll 100]
//
// The host's part is all here: a session class with its parser, the pool of sessions, the session
// manager and the server context. Once a second it prints the live sessions and the messages
// echoed per second; Ctrl-C (SIGINT) or SIGTERM stops it cleanly.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

int Option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = static_cast<uint16_t>(Option(argc, argv, "--port", 7000));
    int workers = Option(argc, argv, "--workers", 2);
    int sessionCount = Option(argc, argv, "--sessions", 1000);
    uint8_t pollTime = static_cast<uint8_t>(Option(argc, argv, "--poll", 100));  // microseconds, 0-255
    std::signal(SIGINT, [](int) { g_bStop = 1; });
    std::signal(SIGTERM, [](int) { g_bStop = 1; });

    k7NetworkRegisterMetas();
    std::vector<EchoSession*> sessions;
    k7List list;
    for (int i = 0; i < sessionCount; ++i) {
        sessions.push_back(new EchoSession);
        sessions.back()->AddRef();
        list.Add(sessions.back());
    }
    g_pManager = k7NetworkSessionManager::_NewObject();
    g_pManager->OnCreate(&list);
    k7NetworkServerContext* server = k7NetworkServerContext::_NewObject();
    uint32_t address = 0x0100007F;  // 127.0.0.1 in network byte order
    if (!server->OnCreate(1, &address, &port, &pollTime, workers, g_pManager)) {
        std::fprintf(stderr, "echo_server: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u (%d workers, %d sessions, poll %u us)\n", port, workers, sessionCount,
                pollTime);
    std::fflush(stdout);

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

    server->OnDestroy();  // the acceptor, then the workers, stop here
    server->Release();
    g_pManager->DisConnectAllSession();
    g_pManager->OnDestroy();
    g_pManager->Release();
    for (EchoSession* session : sessions)
        session->Release();
    std::printf("stopped after %ld messages\n", g_nMessages.load());
    return 0;
}
