// chat_server: the room of the browser chat page (clients/web/chat/): every frame a player sends
// goes to every player connected, the sender too. The players are browsers over WebSocket, from
// a page whose origin is one of --ws-origin: ws://, or wss:// with --tls-cert and --tls-key.
//
//   chat_server [--port 7001] [--bind 127.0.0.1] [--path /chat] [--ws-origin ORIGINS]
//               [--sessions 100] [--tls-cert FILE --tls-key FILE]
//   (--help explains each option)
//
// The room is the set of sessions that have a connection now, kept by their OnCreate and
// OnDestroy, as in the README's broadcast.cpp; the server never reads the frames it relays. It
// prints a line as a player joins or leaves; Ctrl-C (SIGINT) or SIGTERM stops it cleanly. Port 0
// lets the system choose (the first line names the port). Exit status: 0 after a clean stop, 1
// when it cannot listen (the reason is printed), 2 for a bad command line or a setting the
// library refuses (TLS files, the path, the origins).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "k7Base/k7Mutex.h"
#include "k7Base/k7Net.h"
#include "k7CommandLine.h"
#include "k7Network/k7Network.h"

namespace {

// The sessions that have a connection now. Join and Leave run with the session manager's mutex
// held (OnCreate on the acceptor thread, OnDestroy on a worker or the thread that disconnects);
// Relay runs on workers. The manager's mutex is taken before this one, never after.
class Room {
public:
    size_t Join(k7NetworkSession* session) {
        k7MutexGuard guard(m_Mutex);
        m_Sessions.push_back(session);
        return m_Sessions.size();
    }
    size_t Leave(k7NetworkSession* session) {
        k7MutexGuard guard(m_Mutex);
        for (k7NetworkSession*& member : m_Sessions)
            if (member == session) {
                member = m_Sessions.back();
                m_Sessions.pop_back();
                break;
            }
        return m_Sessions.size();
    }
    // Under the room's lock: a session that has left is never sent to, so a pooled session lent
    // to a new connection never gets what was meant for the old one.
    void Relay(k7NetworkPacket* packet) {
        k7MutexGuard guard(m_Mutex);
        for (k7NetworkSession* member : m_Sessions)
            member->SendMessage(packet);
        m_nRelayed += static_cast<long>(m_Sessions.size());
    }
    long Relayed() {
        k7MutexGuard guard(m_Mutex);
        return m_nRelayed;
    }

private:
    k7Mutex m_Mutex;
    std::vector<k7NetworkSession*> m_Sessions;
    long m_nRelayed = 0;  // frames sent, one a player
};

class ChatSession : public k7NetworkSession {
public:
    explicit ChatSession(Room* room) : m_pRoom(room) {}

    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override {
        const int created = k7NetworkSession::OnCreate(socket, peer);
        if (created)
            Say("joined", m_pRoom->Join(this));
        return created;
    }
    int OnDestroy(int flag) override {
        Say("left", m_pRoom->Leave(this));  // first: nothing more is relayed to it
        return k7NetworkSession::OnDestroy(flag);
    }
    int PacketParsing(char* data, int count) override {  // a worker thread
        const int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > k7NetworkPacket::kBufferSize) {  // not our framing: drop the player
            EndForFramingError();
            return 0;
        }
        if (frame > count)
            return 0;  // the rest of the frame is still to come
        m_Packet.CopyToBuffer(data, frame, 0);
        m_pRoom->Relay(&m_Packet);
        return frame;
    }

private:
    void Say(const char* what, size_t players) {
        char address[64] = "";
        GetPeerText(address, sizeof(address));
        std::printf("player %s %s (%zu in the room)\n", address, what, players);
        std::fflush(stdout);
    }

    Room* m_pRoom;
    k7NetworkPacket m_Packet;  // only the worker dispatching this session uses it
};

struct Settings {
    int port = 7001;
    int sessions = 100;
    const char* bind = "127.0.0.1";
    const char* path = "/chat";
    const char* origins = "http://127.0.0.1:8000, http://localhost:8000";
    const char* tlsCert = nullptr;
    const char* tlsKey = nullptr;
};

// The WebSocket listener (and its TLS): false, saying why, when the library refuses a setting.
bool SetUp(k7NetworkServerContext* server, const Settings& settings) {
    if ((settings.tlsCert != nullptr) != (settings.tlsKey != nullptr)) {
        std::fprintf(stderr, "chat_server: --tls-cert and --tls-key go together (see chat_server --help)\n");
        return false;
    }
    if (settings.tlsCert && !server->SetTlsCertificate(settings.tlsCert, settings.tlsKey)) {
        std::fprintf(stderr, "chat_server: cannot use --tls-cert %s with --tls-key %s\n", settings.tlsCert,
                     settings.tlsKey);
        return false;
    }
    if (!server->SetWebSocket(settings.path, settings.origins)) {
        std::fprintf(stderr, "chat_server: --path takes a path (\"/chat\") and --ws-origin origins "
                             "(\"http://127.0.0.1:8000\", or \"*\"), not \"%s\" and \"%s\"\n",
                     settings.path, settings.origins);
        return false;
    }
    return true;
}

// Listens and serves until one of the stop signals comes: the exit status.
int Serve(k7NetworkServerContext* server, k7NetworkSessionManager* manager, const Settings& settings,
          const sigset_t& stop) {
    if (!SetUp(server, settings))
        return 2;
    uint16_t port = static_cast<uint16_t>(settings.port);
    uint8_t pollMicroseconds = 100;
    if (!server->OnCreateAt(1, &settings.bind, &port, &pollMicroseconds, 2, manager, 1)) {
        std::fprintf(stderr, "chat_server: cannot listen on %s:%d: %s (error %d)\n", settings.bind, settings.port,
                     k7NetworkErrorText(k7Net::GetLastError()), k7Net::GetLastError());
        return 1;
    }
    std::printf("listening on %s:%u (%s at %s, pages from %s)\n", settings.bind, port,
                settings.tlsCert ? "wss://" : "ws://", settings.path, settings.origins);
    std::fflush(stdout);
    int taken = 0;
    sigwait(&stop, &taken);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    k7cli::CommandLine commandLine(
        "chat_server",
        "The room of the browser chat page (clients/web/chat/): every frame a player sends goes\n"
        "to every player connected, the sender too. Players come over WebSocket (ws://, or wss://\n"
        "with --tls-cert). Ctrl-C (SIGINT) or SIGTERM stops it.\n",
        "exit status: 0 after a clean stop, 1 when it cannot listen (the reason is printed), 2 for\n"
        "a bad command line or TLS files, a path or origins the library refuses.\n");
    commandLine.Integer("port", &settings.port, 0, 65535, "TCP port to listen on; 0 lets the system choose");
    commandLine.Text("bind", &settings.bind, "the address to listen on", "ADDR").Default("127.0.0.1");
    commandLine.Text("path", &settings.path, "the path of the WebSocket upgrade the page asks for", "PATH")
        .Default("/chat");
    commandLine.Text("ws-origin", &settings.origins,
                     "the pages whose players are let in: origins separated by commas,\n"
                     "or \"*\" for any", "ORIGINS")
        .Default("http://127.0.0.1:8000, http://localhost:8000");
    commandLine.Integer("sessions", &settings.sessions, 1, 100000, "the most players at once");
    commandLine.Text("tls-cert", &settings.tlsCert, "serve wss:// with this certificate chain (PEM); needs\n"
                                                    "--tls-key", "FILE").Default("none: ws://");
    commandLine.Text("tls-key", &settings.tlsKey, "the private key of --tls-cert (PEM)", "FILE").Default("none");
    commandLine.ParseOrExit(argc, argv);
    sigset_t stop;  // SIGINT and SIGTERM: blocked before the server's threads start (they inherit it)
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    k7NetworkRegisterMetas();
    Room room;
    std::vector<ChatSession*> sessions;
    k7List list;
    for (int i = 0; i < settings.sessions; ++i) {
        sessions.push_back(new ChatSession(&room));
        sessions.back()->AddRef();  // the host's reference; the manager takes none
        list.Add(sessions.back());
    }
    k7NetworkSessionManager* manager = k7NetworkSessionManager::_NewObject();
    manager->OnCreate(&list);
    k7NetworkServerContext* server = k7NetworkServerContext::_NewObject();
    const int status = Serve(server, manager, settings, stop);
    server->OnDestroy();
    server->Release();
    manager->DisConnectAllSession();  // the rest leave the room here
    manager->OnDestroy();
    manager->Release();
    for (ChatSession* session : sessions)
        session->Release();
    if (status == 0)
        std::printf("stopped after relaying %ld frames\n", room.Relayed());
    return status;
}
