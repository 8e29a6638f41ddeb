// Chat client: sends every line typed on standard input as a packet to the demo echo server
// (examples/echo_server) and prints what comes back, polling the connection from a plain loop.
// Usage: chat_client --port N [--host 127.0.0.1]
#include <k7Network/k7Network.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

// The host's own socket class: PacketParsing receives every framed packet that arrives.
class ChatClient : public k7NetworkClientSocket {
public:
    int echoes = 0;
    void PacketParsing(k7NetworkPacket* packet) override {
        std::printf("echo: %.*s\n", packet->GetDataFieldSize(), packet->GetFieldBuffer());
        ++echoes;
    }
};

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--host")) host = argv[i + 1];
    }
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: chat_client --port N [--host 127.0.0.1]\n");
        return 2;
    }
    k7NetworkRegisterMetas();
    ChatClient client;
    if (!client.OnCreate(host.data(), static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "cannot connect to %s:%d\n", host.c_str(), port);
        return 1;
    }
    std::string line;
    int sent = 0;
    while (client.IsConnected() && std::getline(std::cin, line)) {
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
