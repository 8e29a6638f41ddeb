// Frame loop: a game client's 60 Hz loop that connects without ever holding a frame. BeginConnect
// returns at once; each frame's SelectEvent carries the connect on (name lookup, Happy Eyeballs,
// TLS handshake) until it is made or fails, then sends one packet to the demo echo server
// (examples/echo_server) and polls until the echo is back. It prints how the connect ended and
// the longest frame the loop had (the time a frame spent in the library, not its sleep).
// Usage: frame_loop --port N [--host 127.0.0.1] [--tls] [--ca FILE] [--name NAME] [--timeout MS]
// Exit status: 0 when the echo came back, 1 when the connect failed or no echo came within the
// time-out, 2 for a bad command line.
#include <k7Network/k7Network.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "k7CommandLine.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

class EchoClient : public k7NetworkClientSocket {
public:
    bool echoed = false;
    void PacketParsing(k7NetworkPacket* packet) override {
        echoed = packet->GetDataFieldSize() == 5 && std::memcmp(packet->GetFieldBuffer(), "hello", 5) == 0;
    }
};

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", ca, name;
    long port = 0, timeoutMs = 5000;
    bool tls = false;
    k7cli::CommandLine commandLine("frame_loop",
                                   "A 60 Hz frame loop that connects with BeginConnect (never holding a frame), sends one\n"
                                   "packet to the demo echo server and polls until the echo is back; prints how the\n"
                                   "connect ended and the longest frame.\n",
                                   "exit status: 0 when the echo came back, 1 when the connect failed or no echo came,\n"
                                   "2 for a bad command line.\n");
    commandLine.Integer("port", &port, 1, 65535, "the echo server's TCP port").Required();
    commandLine.Text("host", &host, "the server: an IPv4 or IPv6 address or a host name", "HOST");
    commandLine.Flag("tls", &tls, "connect over TLS");
    commandLine.Text("ca", &ca, "with --tls: the CA certificates (PEM) to verify the server with (default: the system's)",
                     "FILE");
    commandLine.Text("name", &name, "with --tls: the name the server's certificate must carry (default: --host)", "NAME");
    commandLine.Integer("timeout", &timeoutMs, 1, 600000, "milliseconds the connect and the echo may take each");
    commandLine.ParseOrExit(argc, argv);
    k7NetworkRegisterMetas();

    EchoClient client;
    client.setConnectTimeout(static_cast<uint32_t>(timeoutMs));
    if (tls) {
        const k7NetworkTlsClientOptions options{name.empty() ? nullptr : name.c_str(), ca.empty() ? nullptr : ca.c_str()};
        if (!client.EnableTls(options))
            return 1;  // the reason is logged
    }
    const Clock::time_point start = Clock::now();
    Clock::duration longest{}, connectTime{};
    int frames = 0;
    bool connected = false, sent = false;
    client.BeginConnect(host.c_str(), static_cast<uint16_t>(port));  // returns at once
    const auto frame = std::chrono::microseconds(1000000 / 60);
    for (Clock::time_point next = start; Clock::now() - start < std::chrono::milliseconds(2 * timeoutMs + 1000);) {
        const Clock::time_point begin = Clock::now();
        client.SelectEvent();  // carries the connect on; once made, reads and delivers
        if (!connected && !client.IsConnecting()) {
            connectTime = Clock::now() - start;
            if (!client.IsConnected()) {
                longest = std::max(longest, Clock::now() - begin);
                ++frames;
                std::printf("connect failed after %.1f ms: %s (error %d)\n", Ms(connectTime),
                            k7NetworkErrorText(client.GetConnectError()), client.GetConnectError());
                break;
            }
            connected = true;
            std::printf("connected after %.1f ms\n", Ms(connectTime));
        }
        if (connected && !sent) {
            k7NetworkPacket packet(7);
            packet.WriteData("hello", 5);
            sent = client.SendPacketMessage(&packet) == packet.GetPacketSize();
        }
        longest = std::max(longest, Clock::now() - begin);
        ++frames;
        if (client.echoed || (connected && !client.IsConnected()))
            break;
        next += frame;
        std::this_thread::sleep_until(next);  // the rest of the frame: the game's own work
    }
    std::printf("%s; %d frames, longest frame %.3f ms\n", client.echoed ? "echoed" : "no echo", frames, Ms(longest));
    client.DisConnect();
    return client.echoed ? 0 : 1;
}
