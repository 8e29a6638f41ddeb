// Driver on the library's packet client socket (k7NetworkClientSocket): each connection is one
// client socket object polled with SelectEvent from a load thread's loop, as a game client polls
// from its frame loop; echoed packets arrive in PacketParsing and are checked there. Frames go
// out one SendPacketMessage per frame. The connections are split over `threads` load threads;
// each object is used by its own thread only.
#include <k7Base/k7Net.h>
#include <k7Network/k7Network.h>

#include <arpa/inet.h>

#include <thread>
#include <vector>

#include "echo_stream.h"
#include "load_driver.h"

namespace {

class LoadClientSocket : public k7NetworkClientSocket {
public:
    LoadClientSocket(uint32_t id, const LoadOptions& o, LoadStats& stats)
        : m_Stream(id, o.frameSize, o.pipeline), m_Stats(stats), m_Frame(static_cast<size_t>(o.frameSize)) {}

    void SetWindow(const LoadWindow& window) { m_Window = window; }

    void PacketParsing(k7NetworkPacket* packet) override {
        if (m_Broken) return;
        if (!m_Stream.CheckEcho(packet->GetPacketBuffer(), packet->GetPacketSize(), LoadClock::now(), m_Window, m_Stats))
            m_Broken = true;
        else
            m_Echoed = true;
    }

    // One pass of the load loop: poll, give up a broken or closed stream, send up to the depth.
    void Pass(LoadClock::time_point now) {
        if (!m_Open) return;
        SelectEvent();
        if (m_Broken) return GiveUp("");
        if (!IsConnected()) return GiveUp("closed by the server");
        if (m_Window.Over(now)) return;
        while (m_Stream.InFlight() < m_Stream.Depth()) {
            m_Stream.WriteNext(m_Frame.data(), now);
            int sent = SendPacketMessage(m_Frame.data(), static_cast<int>(m_Frame.size()));
            if (sent != static_cast<int>(m_Frame.size())) return GiveUp("SendPacketMessage returned " + std::to_string(sent));
        }
    }

    void Finish() {
        if (m_Open && !m_Echoed) m_Stats.AddError("connection " + std::to_string(m_Stream.Id()) + " received no echo");
        if (m_Open) DisConnect();
        m_Open = false;
    }

private:
    void GiveUp(const std::string& why) {
        if (!why.empty()) m_Stats.AddError("connection " + std::to_string(m_Stream.Id()) + ": " + why);
        ++m_Stats.closedStreams;
        DisConnect();
        m_Open = false;
    }

    EchoStream m_Stream;
    LoadStats& m_Stats;
    std::vector<char> m_Frame;
    LoadWindow m_Window{};
    bool m_Broken = false;
    bool m_Echoed = false;
    bool m_Open = true;
};

// The sockets of one load thread and their statistics.
struct K7LoadThread {
    LoadStats stats;
    std::vector<std::unique_ptr<LoadClientSocket>> sockets;

    void Run(const LoadWindow& window) {
        for (auto& s : sockets) s->SetWindow(window);
        for (auto now = LoadClock::now(); !window.Over(now); now = LoadClock::now())
            for (auto& s : sockets) s->Pass(now);
        for (auto& s : sockets) s->Finish();
    }
};

class K7Driver : public LoadDriver {
public:
    explicit K7Driver(const LoadOptions& options) : m_Options(options), m_Threads(static_cast<size_t>(options.threads)) {}

    bool Connect(std::string& error) override {
        in_addr v4{};
        if (inet_pton(AF_INET, m_Options.host.c_str(), &v4) != 1) {
            error = "--client k7 connects over IPv4 only";
            return false;
        }
        k7NetworkRegisterMetas();
        std::string host = m_Options.host;
        for (int i = 0; i < m_Options.connections; ++i) {
            K7LoadThread& thread = m_Threads[static_cast<size_t>(i) % m_Threads.size()];
            auto socket = std::make_unique<LoadClientSocket>(static_cast<uint32_t>(i), m_Options, thread.stats);
            if (socket->OnCreate(host.data(), static_cast<uint16_t>(m_Options.port)) != 1) {
                int code = k7Net::GetLastError();
                error = "k7NetworkClientSocket::OnCreate to " + host + ":" + std::to_string(m_Options.port) +
                        " failed: " + k7NetworkErrorText(code) + " (error " + std::to_string(code) + ")";
                return false;
            }
            thread.sockets.push_back(std::move(socket));
        }
        return true;
    }

    LoadStats Run(const LoadWindow& window) override {
        std::vector<std::thread> running;
        for (size_t i = 1; i < m_Threads.size(); ++i) running.emplace_back([this, i, window] { m_Threads[i].Run(window); });
        m_Threads[0].Run(window);
        for (auto& t : running) t.join();
        LoadStats total;
        for (auto& t : m_Threads) total.Merge(t.stats);
        return total;
    }

private:
    LoadOptions m_Options;
    std::vector<K7LoadThread> m_Threads;
};

}  // namespace

std::unique_ptr<LoadDriver> MakeK7Driver(const LoadOptions& options) {
    return std::make_unique<K7Driver>(options);
}
