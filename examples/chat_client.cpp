// Chat client: sends every line typed on standard input as a packet to the demo echo server
// (examples/echo_server) and prints what comes back, polling the connection from a plain loop.
// Usage: chat_client --port N [--host 127.0.0.1]
// Ctrl-D (end of input) or Ctrl-C (SIGINT) ends it with a summary of the lines sent and echoed.
// Exit status: 0 when every line came back, 1 when the connection failed or echoes were missing
// (the cause is printed), 2 for a bad command line.
#include <k7Network/k7Network.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "k7Base/k7Net.h"
#include "k7CommandLine.h"

namespace {

volatile sig_atomic_t g_bInterrupted = 0;

// Ctrl-C ends the input like Ctrl-D: the handler closes standard input (installed without
// SA_RESTART, so a read it interrupts fails too), the loop below ends and prints the summary.
void InterruptOnCtrlC() {
    struct sigaction action {};
    action.sa_handler = [](int) {
        g_bInterrupted = 1;
        close(STDIN_FILENO);
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

// The host's own socket class: PacketParsing receives every framed packet that arrives.
class ChatClient : public k7NetworkClientSocket {
public:
    int echoes = 0;
    void PacketParsing(k7NetworkPacket* packet) override {
        std::printf("echo: %.*s\n", packet->GetDataFieldSize(), packet->GetFieldBuffer());
        std::fflush(stdout);  // each echo shows at once, also through a pipe
        ++echoes;
    }
};

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    long port = 0;
    k7cli::CommandLine commandLine("chat_client",
                                   "Sends every line typed on standard input as a packet to the demo echo server and\n"
                                   "prints what comes back. Ctrl-D or Ctrl-C ends it with a summary.\n",
                                   "exit status: 0 when every line came back, 1 when the connection failed or echoes\n"
                                   "were missing, 2 for a bad command line.\n");
    commandLine.Integer("port", &port, 1, 65535, "the echo server's TCP port").Required();
    commandLine.Text("host", &host, "the echo server's address, dotted IPv4", "ADDRESS");
    commandLine.ParseOrExit(argc, argv);
    k7NetworkRegisterMetas();
    ChatClient client;
    if (!client.OnCreate(host.data(), static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "chat_client: cannot connect to %s:%ld: %s (error %d)\n", host.c_str(), port,
                     k7NetworkErrorText(k7Net::GetLastError()), k7Net::GetLastError());
        return 1;
    }
    InterruptOnCtrlC();  // once connected: no descriptor is opened after it closes standard input
    std::string line;
    int sent = 0;
    while (!g_bInterrupted && client.IsConnected() && std::getline(std::cin, line)) {
        k7NetworkPacket packet(1);  // protocol 1: a chat line
        packet.WriteData(line.data(), static_cast<uint16_t>(std::min<size_t>(line.size(), k7NetworkPacket::kMaxDataSize)));
        if (client.SendPacketMessage(&packet) != packet.GetPacketSize()) continue;
        ++sent;
        // The host's frame loop: poll until the echo is back (or two seconds have passed).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (client.IsConnected() && client.echoes < sent && std::chrono::steady_clock::now() < deadline) {
            client.SelectEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::printf("%d lines sent, %d echoes received\n", sent, client.echoes);
    client.DisConnect();
    return client.echoes == sent ? 0 : 1;
}
