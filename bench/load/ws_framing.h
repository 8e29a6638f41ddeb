// WsFraming: the load generator's WebSocket (--ws PATH) on one connection: the upgrade, made
// while the socket still blocks (after the TLS handshake, when there is one), then the frames
// sent as masked binary messages and the payload of the server's binary messages taken out as
// the frame stream. wslay's frame layer builds and parses the WebSocket frames; anything but a
// binary message (or its continuation) from the server is an error. Owned by one connection of
// one load thread.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

struct wslay_frame_context;

class WsFraming {
public:
    WsFraming();
    ~WsFraming();
    WsFraming(const WsFraming&) = delete;
    WsFraming& operator=(const WsFraming&) = delete;

    // The upgrade of path at host:port on the blocking socket fd (through ssl when not null):
    // a random key, the 101 and its Sec-WebSocket-Accept checked; bytes after the answer's head
    // go to leftover. False with the reason.
    static bool Upgrade(int fd, SSL* ssl, const std::string& host, int port, const std::string& path,
                        std::string& leftover, std::string& error);

    // Appends payload[0, count) to out as one masked binary message.
    void AppendMessage(std::vector<char>& out, const char* payload, size_t count);
    // Parses count more bytes from the server, writing the payload of binary messages at
    // stream[length] on (stream grows when it must; length counts them); false with the reason
    // on a protocol fault or another kind of message.
    bool Feed(const char* data, size_t count, std::vector<char>& stream, size_t& length, std::string& error);

private:
    wslay_frame_context* m_pFrames = nullptr;
    std::vector<char>* m_pOut = nullptr;  // where the send callback appends, during AppendMessage
    const char* m_pIn = nullptr;          // what the receive callback serves, during Feed
    size_t m_nIn = 0;
};
