// The server's statistics against known traffic on loopback: every count that is exact is
// checked exactly, while another thread reads the figures all along.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "k7ServerKit.h"

using k7servertest::Client;
using k7servertest::Server;
using k7test::Frame;
using k7test::Pattern;

namespace {

constexpr uint16_t kSpinProtocol = 7;  // the parser works this long before it echoes the frame
constexpr auto kSpin = std::chrono::milliseconds(300);

// Echoes whole frames; a size word beyond what a packet holds is a framing error.
class StatsSession : public k7NetworkSession {
public:
    int PacketParsing(char* data, int count) override {
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > k7NetworkPacket::kBufferSize) {
            EndForFramingError();
            return 0;
        }
        if (frame > count)
            return 0;
        if (static_cast<uint8_t>(data[2]) == kSpinProtocol) {
            auto until = std::chrono::steady_clock::now() + kSpin;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        m_Packet.CopyToBuffer(data, frame, 0);
        SendPacketMessage(&m_Packet);
        return frame;
    }

private:
    k7NetworkPacket m_Packet;
};

k7NetworkServerStatistics Read(Server<StatsSession>& server) {
    k7NetworkServerStatistics stats;
    EXPECT_EQ(server.Context()->GetStatistics(&stats), 1);
    return stats;
}

uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The session that serves the client whose end is at port.
k7NetworkSession* SessionOf(Server<StatsSession>& server, int sessions, uint16_t port) {
    for (int i = 0; i < sessions; ++i)
        if (server.Session(i)->GetIsActive() && ntohs(server.Session(i)->m_nPort) == port)
            return server.Session(i);
    return nullptr;
}

// Writes a frame of 8000 data bytes to session from this (host) thread until a write is refused
// over the queue bound; the number of writes accepted.
uint64_t FloodUntilRefused(k7NetworkSession* session, k7NetworkPacket* packet) {
    const std::string data = Pattern(8000, 9);
    packet->SetProtocol(9);
    packet->WriteData(data.data(), static_cast<uint16_t>(data.size()));
    k7test::LogCapture quiet;  // the refused write is logged
    uint64_t sent = 0;
    while (session->SendMessage(packet) && sent < 100000)
        ++sent;
    EXPECT_LT(sent, 100000u) << "no write was refused";
    return sent;
}

struct SendLimits {
    SendLimits(uint32_t bytes, uint32_t stallMs) { k7NetworkSession::SetSendLimits(bytes, stallMs); }
    ~SendLimits() { k7NetworkSession::SetSendLimits(1u << 20, 30000); }
};

}  // namespace

// N clients echo M frames each; then one client closes, the host disconnects another, one peer
// breaks the framing, one never reads while the host floods it (one write refused over the queue
// bound, then the slow-peer cut-off), and one connection finds no free session.
TEST(ServerStatistics, CountsKnownTrafficExactly) {
    constexpr int kEchoClients = 4, kFrames = 40, kSessions = kEchoClients + 2, kWorkers = 2;
    constexpr uint32_t kQueueBound = 64 * 1024;
    SendLimits limits(kQueueBound, 300);
    Server<StatsSession> server(kSessions, kWorkers);
    std::vector<std::unique_ptr<Client>> echo;
    for (int c = 0; c < kEchoClients; ++c)
        echo.push_back(std::make_unique<Client>(server.Port()));
    Client framing(server.Port());
    Client slow(server.Port());
    ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, "\x00\x10\x00\x00", 4);
    ASSERT_TRUE(server.WaitForCount(kSessions));
    Client refused(server.Port());
    EXPECT_TRUE(refused.WaitClosedByServer());

    // A reader all along: the figures are read while the workers write them.
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        k7NetworkServerStatistics stats;
        char text[16384];
        while (!stopReading) {
            server.Context()->GetStatistics(&stats, &stats);
            stats.WritePrometheusText(text, sizeof(text));
            std::this_thread::yield();
        }
    });

    uint64_t echoBytes = 0;
    for (int c = 0; c < kEchoClients; ++c) {
        std::string all;
        for (int f = 0; f < kFrames; ++f)
            all += Frame(static_cast<uint16_t>(c), Pattern(static_cast<size_t>(f * 13 % 600), c * 100 + f));
        echo[c]->Write(all);
        EXPECT_EQ(echo[c]->ReadExactly(all.size()), all);
        echoBytes += all.size();
    }
    framing.Write(k7test::FrameHeader(1, 0x7FFF));  // announces more than a packet holds
    EXPECT_TRUE(framing.WaitClosedByServer());

    k7NetworkSession* slowSession = SessionOf(server, kSessions, LocalPort(slow.Fd()));
    ASSERT_NE(slowSession, nullptr);
    k7NetworkPacket flood;
    const uint64_t floods = FloodUntilRefused(slowSession, &flood);
    EXPECT_GT(Read(server).queuedBytes, 0);
    // Cut off once it has taken nothing for the stall limit (the client must not read meanwhile).
    EXPECT_TRUE(k7test::WaitUntil([&] { return Read(server).closedBySlowPeer == 1; }));

    echo[0]->Close();
    k7NetworkSession* hostCut = SessionOf(server, kSessions, LocalPort(echo[1]->Fd()));
    ASSERT_NE(hostCut, nullptr);
    server.Manager()->DisConnectSession(hostCut, 1);
    ASSERT_TRUE(server.WaitForCount(kEchoClients - 2));

    k7NetworkServerStatistics s;
    EXPECT_TRUE(k7test::WaitUntil([&] {
        s = Read(server);
        return s.closedByPeer + s.closedByHost + s.closedBySlowPeer + s.closedByFramingError == 4;
    }));
    stopReading = true;
    reader.join();
    EXPECT_EQ(s.sessions, kEchoClients - 2);
    EXPECT_EQ(s.peakSessions, kSessions);
    EXPECT_EQ(s.accepted, uint64_t(kSessions + 1));
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.closedByPeer, 1u);
    EXPECT_EQ(s.closedByHost, 1u);
    EXPECT_EQ(s.closedBySlowPeer, 1u);
    EXPECT_EQ(s.closedByFramingError, 1u);
    EXPECT_EQ(s.framesReceived, uint64_t(kEchoClients * kFrames));
    EXPECT_EQ(s.bytesReceived, echoBytes + 4);  // and the framing error's header
    EXPECT_EQ(s.framesSent, uint64_t(kEchoClients * kFrames) + floods);
    EXPECT_EQ(s.bytesSent, echoBytes + floods * uint64_t(flood.GetPacketSize()));
    EXPECT_EQ(s.writesRefused, 1u);
    EXPECT_EQ(s.queuedBytes, 0);  // the cut-off dropped the slow peer's queue
    EXPECT_GT(s.peakQueuedBytes, int64_t(kQueueBound) - flood.GetPacketSize());  // refused only then
    EXPECT_LE(s.peakQueuedBytes, int64_t(kQueueBound));
    ASSERT_EQ(s.workerCount, kWorkers);
    uint64_t completions = 0;
    for (int w = 0; w < kWorkers; ++w) {
        completions += s.workers[w].completions;
        EXPECT_LE(s.workers[w].busyNs, uint64_t(s.uptimeNs));
        EXPECT_GE(s.workers[w].busyShare, 0.0);
        EXPECT_LE(s.workers[w].busyShare, 1.0);
    }
    EXPECT_GE(completions, uint64_t(kEchoClients + 3));  // a read each, and the three ends they saw

    server.Stop();
    k7NetworkServerStatistics after = s;
    EXPECT_EQ(server.Context(), nullptr);
    k7NetworkServerContext* idle = k7NetworkServerContext::_NewObject();
    EXPECT_EQ(idle->GetStatistics(&after), 0);
    EXPECT_EQ(after.serverId, s.serverId);  // left as it was
    idle->Release();
}

// Bytes queued for a peer that reads late leave the figure as the peer takes them; nothing else
// moves (the connection stays, nothing counts as closed).
// Hosts that disconnect sessions without pause while peers connect and go: whenever the host's
// disconnect comes (also between the lending of a session and its start on the port), every
// accepted connection is counted once as ended or refused at rest.
TEST(ServerStatistics, EveryAcceptedConnectionEndsOnceUnderKicks) {
    constexpr int kSessions = 8;
    Server<StatsSession> server(kSessions, 2);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {  // hosts kicking
            while (!stop)
                for (int i = 0; i < kSessions; ++i)
                    if (server.Session(i)->GetIsActive())
                        server.Manager()->DisConnectSession(server.Session(i), 1);
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {  // peers coming and going
            while (!stop) {
                Client peer(server.Port());
                peer.TryWrite(Frame(1, "hi"));
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kSessions; ++i)
        server.Manager()->DisConnectSession(server.Session(i), 1);
    k7NetworkServerStatistics s;
    EXPECT_TRUE(k7test::WaitUntil([&] {
        s = Read(server);
        return s.sessions == 0 && s.accepted == s.refused + s.closedByPeer + s.closedByHost + s.closedBySlowPeer +
                                                   s.closedByFramingError;
    })) << "accepted " << s.accepted << ", refused " << s.refused << ", ended by peer " << s.closedByPeer
        << ", by host " << s.closedByHost << ", slow " << s.closedBySlowPeer << ", framing " << s.closedByFramingError
        << ", live " << s.sessions;
    EXPECT_GT(s.closedByHost, 0u);
}

TEST(ServerStatistics, QueuedBytesFallBackWhenASlowPeerCatchesUp) {
    SendLimits limits(64 * 1024, 0);  // no cut-off
    Server<StatsSession> server(2, 2);
    Client late(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    k7NetworkSession* session = SessionOf(server, 2, LocalPort(late.Fd()));
    ASSERT_NE(session, nullptr);
    k7NetworkPacket packet;
    const uint64_t sent = FloodUntilRefused(session, &packet);
    EXPECT_GT(Read(server).queuedBytes, 0);

    const size_t expected = sent * static_cast<size_t>(packet.GetPacketSize());
    EXPECT_EQ(late.ReadExactly(expected).size(), expected);
    k7NetworkServerStatistics s;
    EXPECT_TRUE(k7test::WaitUntil([&] {
        s = Read(server);
        return s.queuedBytes == 0;
    }));
    EXPECT_GT(s.peakQueuedBytes, 0);
    EXPECT_EQ(s.framesSent, sent);
    EXPECT_EQ(s.bytesSent, expected);
    EXPECT_EQ(s.writesRefused, 1u);
    EXPECT_EQ(s.sessions, 1);
    EXPECT_EQ(s.closedByPeer + s.closedByHost + s.closedBySlowPeer + s.closedByFramingError, 0u);
}

// A worker's busy share follows the work it does: near nothing while idle, most of an interval
// in which the host's parser keeps it busy.
TEST(ServerStatistics, BusyShareFollowsTheWorkersWork) {
    Server<StatsSession> server(2, 1);
    Client client(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    k7NetworkServerStatistics start = Read(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // an idle interval to measure
    k7NetworkServerStatistics quiet;
    ASSERT_EQ(server.Context()->GetStatistics(&quiet, &start), 1);
    EXPECT_LT(quiet.workers[0].busyShare, 0.5);

    const std::string frame = Frame(kSpinProtocol, "work");
    client.Write(frame);
    EXPECT_EQ(client.ReadExactly(frame.size()), frame);
    k7NetworkServerStatistics busy;
    ASSERT_EQ(server.Context()->GetStatistics(&busy, &quiet), 1);
    EXPECT_GE(busy.workers[0].busyNs - quiet.workers[0].busyNs,
              uint64_t(std::chrono::nanoseconds(kSpin).count()));
    EXPECT_GT(busy.workers[0].busyShare, 0.5);
    // A record of another server run is not taken as the start of the interval.
    k7NetworkServerStatistics other = busy;
    other.serverId = busy.serverId + 1000;
    k7NetworkServerStatistics lifetime;
    ASSERT_EQ(server.Context()->GetStatistics(&lifetime, &other), 1);
    // The share over the worker's life: the worker started after the server and before it served
    // the first connection (before `start` was read), so its life lies between those two spans.
    const double busyNs = double(lifetime.workers[0].busyNs);
    const double serverLife = double(lifetime.sampledAtNs - start.sampledAtNs + start.uptimeNs);
    const double sinceStart = double(lifetime.sampledAtNs - start.sampledAtNs);
    EXPECT_GE(lifetime.workers[0].busyShare, busyNs / serverLife - 0.01);
    EXPECT_LE(lifetime.workers[0].busyShare, busyNs / sinceStart + 0.01);
}

namespace {

// A record whose every figure differs from the others, beyond 32 bits where it can be.
k7NetworkServerStatistics DistinctRecord() {
    k7NetworkServerStatistics s;
    s.uptimeNs = 12'500'000'000;
    s.sessions = 101;
    s.peakSessions = 102;
    s.accepted = 103;
    s.refused = 104;
    s.closedByPeer = 105;
    s.closedByHost = 106;
    s.closedBySlowPeer = 107;
    s.closedByFramingError = 108;
    s.closedByIdle = 125;
    s.closedByTlsHandshakeFailure = 116;
    s.closedByTlsHandshakeTimeout = 117;
    s.closedByTlsHandshakeLimit = 118;
    s.closedByTlsBadRecord = 119;
    s.closedByTlsTruncation = 120;
    s.closedByTlsHandshakeEvicted = 125;
    s.closedByTlsNoData = 126;
    s.closedByProxyHeaderMalformed = 121;
    s.closedByProxyHeaderUntrusted = 122;
    s.closedByProxyHeaderTimeout = 123;
    s.closedByProxyHeaderLimit = 124;
    s.closedByWebSocketUpgradeRefused = 125;
    s.closedByWebSocketOriginRefused = 126;
    s.closedByWebSocketUpgradeTimeout = 127;
    s.closedByWebSocketUpgradeLimit = 128;
    s.closedByWebSocketFrameRefused = 129;
    s.webSocketSessions = 130;
    s.webSocketSessionsStarted = 131;
    s.framesReceived = 5'000'000'109;
    s.bytesReceived = 5'000'000'110;
    s.framesSent = 5'000'000'111;
    s.bytesSent = 5'000'000'112;
    s.queuedBytes = 113;
    s.peakQueuedBytes = 114;
    s.writesRefused = 115;
    s.workerCount = 3;
    for (int w = 0; w < 3; ++w)
        s.workers[w] = {uint64_t(200 + w), uint64_t(1'250'000'000) * (w + 1), 0.25 * (w + 1)};
    return s;
}

struct Sample {
    std::string family, type;
    bool help;
    double value;
};

// Each sample of the file as prometheus_client's parser reads it, by "name{labels}"; false
// when the parser is missing.
bool ParseWithPrometheusClient(const std::string& path, std::map<std::string, Sample>* samples) {
    std::string command = "/usr/bin/python3 " + k7test::SourcePath("tests/fixtures/prometheus_samples.py") + " " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe)) {
        std::vector<std::string> fields;
        std::string rest(line);
        rest.erase(rest.find_last_not_of('\n') + 1);
        for (size_t tab; (tab = rest.find('\t')) != std::string::npos; rest.erase(0, tab + 1))
            fields.push_back(rest.substr(0, tab));
        fields.push_back(rest);
        if (fields.size() == 6)
            (*samples)[fields[3] + "{" + fields[4] + "}"] = {fields[0], fields[1], !fields[2].empty(), std::stod(fields[5])};
    }
    int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return false;
    EXPECT_EQ(status, 0) << "the parser refused the text";
    return true;
}

}  // namespace

TEST(ServerStatistics, PrometheusTextReadsBackAsTheRecordsFigures) {
    const k7NetworkServerStatistics s = DistinctRecord();
    k7test::TempDir dir;
    ASSERT_EQ(s.WritePrometheusFile(dir.File("k7.prom").c_str()), 1);
    std::map<std::string, Sample> samples;
    if (!ParseWithPrometheusClient(dir.File("k7.prom"), &samples))
        GTEST_SKIP() << "python3-prometheus-client is not installed";

    const struct {
        const char* sample;  // name{labels} as the parser reports it
        const char* family;
        const char* type;
        double value;
    } expected[] = {
        {"k7_uptime_seconds{}", "k7_uptime_seconds", "gauge", 12.5},
        {"k7_sessions{}", "k7_sessions", "gauge", 101},
        {"k7_sessions_peak{}", "k7_sessions_peak", "gauge", 102},
        {"k7_connections_accepted_total{}", "k7_connections_accepted", "counter", 103},
        {"k7_connections_refused_total{}", "k7_connections_refused", "counter", 104},
        {"k7_sessions_closed_total{reason=peer}", "k7_sessions_closed", "counter", 105},
        {"k7_sessions_closed_total{reason=host}", "k7_sessions_closed", "counter", 106},
        {"k7_sessions_closed_total{reason=slow_peer}", "k7_sessions_closed", "counter", 107},
        {"k7_sessions_closed_total{reason=framing_error}", "k7_sessions_closed", "counter", 108},
        {"k7_sessions_closed_total{reason=idle}", "k7_sessions_closed", "counter", 125},
        {"k7_sessions_closed_total{reason=tls_handshake_failed}", "k7_sessions_closed", "counter", 116},
        {"k7_sessions_closed_total{reason=tls_handshake_timed_out}", "k7_sessions_closed", "counter", 117},
        {"k7_sessions_closed_total{reason=tls_handshake_limit}", "k7_sessions_closed", "counter", 118},
        {"k7_sessions_closed_total{reason=tls_bad_record}", "k7_sessions_closed", "counter", 119},
        {"k7_sessions_closed_total{reason=tls_truncated}", "k7_sessions_closed", "counter", 120},
        {"k7_sessions_closed_total{reason=tls_handshake_evicted}", "k7_sessions_closed", "counter", 125},
        {"k7_sessions_closed_total{reason=tls_no_data}", "k7_sessions_closed", "counter", 126},
        {"k7_sessions_closed_total{reason=proxy_header_malformed}", "k7_sessions_closed", "counter", 121},
        {"k7_sessions_closed_total{reason=proxy_header_untrusted}", "k7_sessions_closed", "counter", 122},
        {"k7_sessions_closed_total{reason=proxy_header_timed_out}", "k7_sessions_closed", "counter", 123},
        {"k7_sessions_closed_total{reason=proxy_header_limit}", "k7_sessions_closed", "counter", 124},
        {"k7_sessions_closed_total{reason=websocket_upgrade_refused}", "k7_sessions_closed", "counter", 125},
        {"k7_sessions_closed_total{reason=websocket_origin_refused}", "k7_sessions_closed", "counter", 126},
        {"k7_sessions_closed_total{reason=websocket_upgrade_timed_out}", "k7_sessions_closed", "counter", 127},
        {"k7_sessions_closed_total{reason=websocket_upgrade_limit}", "k7_sessions_closed", "counter", 128},
        {"k7_sessions_closed_total{reason=websocket_frame_refused}", "k7_sessions_closed", "counter", 129},
        {"k7_websocket_sessions{}", "k7_websocket_sessions", "gauge", 130},
        {"k7_websocket_sessions_started_total{}", "k7_websocket_sessions_started", "counter", 131},
        {"k7_frames_received_total{}", "k7_frames_received", "counter", 5'000'000'109},
        {"k7_received_bytes_total{}", "k7_received_bytes", "counter", 5'000'000'110},
        {"k7_frames_sent_total{}", "k7_frames_sent", "counter", 5'000'000'111},
        {"k7_sent_bytes_total{}", "k7_sent_bytes", "counter", 5'000'000'112},
        {"k7_send_queue_bytes{}", "k7_send_queue_bytes", "gauge", 113},
        {"k7_send_queue_peak_bytes{}", "k7_send_queue_peak_bytes", "gauge", 114},
        {"k7_writes_refused_total{}", "k7_writes_refused", "counter", 115},
        {"k7_workers{}", "k7_workers", "gauge", 3},
        {"k7_worker_completions_total{worker=0}", "k7_worker_completions", "counter", 200},
        {"k7_worker_completions_total{worker=2}", "k7_worker_completions", "counter", 202},
        {"k7_worker_busy_seconds_total{worker=1}", "k7_worker_busy_seconds", "counter", 2.5},
        {"k7_worker_busy_ratio{worker=0}", "k7_worker_busy_ratio", "gauge", 0.25},
        {"k7_worker_busy_ratio{worker=2}", "k7_worker_busy_ratio", "gauge", 0.75},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.sample);
        auto found = samples.find(e.sample);
        ASSERT_NE(found, samples.end());
        EXPECT_EQ(found->second.family, e.family);
        EXPECT_EQ(found->second.type, e.type);
        EXPECT_TRUE(found->second.help);
        EXPECT_DOUBLE_EQ(found->second.value, e.value);
    }
    EXPECT_EQ(samples.size(), 21 + 15 + 3 * 3u);  // 21 close causes; no sample beyond these: none for a fourth worker
    for (const auto& [name, sample] : samples)
        EXPECT_EQ(name.rfind("k7_", 0), 0u) << name;
}

// The file is replaced whole, readable by a collector running as another user, with no temporary
// file left beside it; a file that cannot be written leaves nothing. The text is cut safely.
TEST(ServerStatistics, PrometheusFileIsReplacedWholeAndTextIsCutSafely) {
    Server<StatsSession> server(2, 2);
    Client client(server.Port());
    ASSERT_TRUE(server.WaitForCount(1));
    const k7NetworkServerStatistics s = Read(server);
    char whole[16384];
    const int length = s.WritePrometheusText(whole, sizeof(whole));
    ASSERT_GT(length, 0);
    ASSERT_LT(length, int(sizeof(whole)));
    EXPECT_NE(std::string(whole).find("\nk7_sessions 1\n"), std::string::npos);

    k7test::TempDir dir;
    const std::string path = dir.File("k7.prom");
    k7test::WriteFile(path, "old and longer than nothing\n");
    ASSERT_EQ(s.WritePrometheusFile(path.c_str()), 1);
    EXPECT_EQ(k7test::ReadFile(path), std::string(whole, length));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto files = std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator());
    EXPECT_EQ(files, 1) << "a temporary file was left";
    EXPECT_EQ(s.WritePrometheusFile((dir.Path() + "/missing/k7.prom").c_str()), 0);
    EXPECT_EQ(s.WritePrometheusFile(""), 0);

    for (size_t size : {size_t(1), size_t(10), size_t(length)}) {
        std::string cut(size + 8, '#');
        EXPECT_EQ(s.WritePrometheusText(cut.data(), size), length);
        EXPECT_EQ(std::string(cut.c_str()), std::string(whole, size - 1));  // what fits, NUL-terminated
        EXPECT_EQ(cut[size], '#');  // nothing written past the buffer
    }
    EXPECT_EQ(s.WritePrometheusText(nullptr, 0), length);
}
