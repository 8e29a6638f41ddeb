/*
 * Speaks the client side of WebSocket for one connection, with wslay doing the frame layout and
 * memory buffers standing in for the socket. Upgrade runs first and needs no instance; what it
 * reads past the HTTP answer must be the first input to Feed. After that AppendMessage and Feed
 * work independently, each lending its buffer to the wslay callbacks through member pointers for
 * the length of the call. The socket reads and writes of the message phase are left to the caller.
 */
#include "ws_framing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>

namespace {

// Four characters for every three bytes begun: the 16-byte nonce gives 24, a 20-byte SHA-1 digest
// 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string Base64(const unsigned char* data, size_t count) {
    std::string text(4 * ((count + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(count));
    return text;
}

// A send may take only part of the bytes, so this loops until all are out. It relies on the socket
// still blocking: a would-block result would count as failure.
bool WriteAll(int fd, SSL* ssl, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        long n = ssl ? SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at))
                     : send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The value of the header name (lower case) in head, "" when absent.
std::string Header(const std::string& head, const std::string& name) {
    std::string lowered = head;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a line, so a longer header name ending
    // in the same text is not taken.
    size_t at = lowered.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // The 3 covers the CR, the LF and the colon around the name.
    at += name.size() + 3;
    size_t end = head.find("\r\n", at);
    // Cut from head, not from the lowered copy, because Base64 values are case-sensitive.
    std::string value = head.substr(at, end - at);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
}

}  // namespace

// The lambdas capture nothing, so they convert to C function pointers and reach the object through
// the user pointer given to init. That pointer is this, so the object must stay at one address.
WsFraming::WsFraming() {
    wslay_frame_callbacks callbacks{};
    callbacks.send_callback = [](const uint8_t* data, size_t length, int, void* self) -> ssize_t {
        auto* framing = static_cast<WsFraming*>(self);
        framing->m_pOut->insert(framing->m_pOut->end(), data, data + length);
        return static_cast<ssize_t>(length);
    };
    callbacks.recv_callback = [](uint8_t* buffer, size_t length, int, void* self) -> ssize_t {
        auto* framing = static_cast<WsFraming*>(self);
        size_t n = std::min(length, framing->m_nIn);
        if (n == 0) return -1;  // wslay then says WSLAY_ERR_WANT_READ
        std::memcpy(buffer, framing->m_pIn, n);
        framing->m_pIn += n;
        framing->m_nIn -= n;
        return static_cast<ssize_t>(n);
    };
    callbacks.genmask_callback = [](uint8_t* buffer, size_t length, void*) {
        // RAND_bytes reports success as 1, while wslay expects 0 for success.
        return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : -1;
    };
    wslay_frame_context_init(&m_pFrames, &callbacks, this);
}

WsFraming::~WsFraming() { wslay_frame_context_free(m_pFrames); }

bool WsFraming::Upgrade(int fd, SSL* ssl, const std::string& host, int port, const std::string& path,
                        std::string& leftover, std::string& error) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof(nonce));
    const std::string key = Base64(nonce, sizeof(nonce));
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 8080
    // becomes [::1]:8080.
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                  std::to_string(port);
    if (!WriteAll(fd, ssl,
                  "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
        error = "writing the WebSocket upgrade failed";
        return false;
    }
    timeval limit{10, 0};  // a server that never answers ends the run, not hangs it
    // The limit holds for each wait on the socket, not for the whole answer.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string answer;
    size_t end = std::string::npos;
    // The size test bounds an answer whose head never ends; the loop then leaves end at npos,
    // which is handled as a refusal below.
    while ((end = answer.find("\r\n\r\n")) == std::string::npos && answer.size() <= 8192) {
        char buffer[2048];
        long n = ssl ? SSL_read(ssl, buffer, sizeof(buffer)) : recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            error = "no answer to the WebSocket upgrade";
            return false;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    if (end == std::string::npos || answer.rfind("HTTP/1.1 101", 0) != 0) {
        error = "WebSocket upgrade refused: " + answer.substr(0, answer.find("\r\n"));
        return false;
    }
    // Keeps the line break of the last header line, which Header needs to find the end of that
    // value.
    const std::string head = answer.substr(0, end + 2);
    unsigned char digest[SHA_DIGEST_LENGTH];
    // RFC 6455 has the server hash the key as sent, in its Base64 form, with this fixed text
    // appended, so the raw nonce would not match.
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    if (Header(head, "sec-websocket-accept") != Base64(digest, sizeof(digest))) {
        error = "the server's Sec-WebSocket-Accept does not match the key";
        return false;
    }
    // One read can bring the server's first frames along with its answer. They are gone from the
    // socket by now, so they would be lost if not handed on.
    leftover = answer.substr(end + 4);
    return true;
}

// The payload must not lie inside out, since the callback's inserts can reallocate out while wslay
// still reads the payload.
void WsFraming::AppendMessage(std::vector<char>& out, const char* payload, size_t count) {
    m_pOut = &out;
    wslay_frame_iocb frame{};
    frame.fin = 1;
    frame.opcode = WSLAY_BINARY_FRAME;
    frame.mask = 1;
    // payload_length is the whole message and stays fixed across calls; data_length below is what
    // remains to be handed over.
    frame.payload_length = count;
    size_t sent = 0;
    do {  // the callback takes everything, so each call moves some payload (all of an empty one)
        frame.data = reinterpret_cast<const uint8_t*>(payload + sent);
        frame.data_length = count - sent;
        ssize_t n = wslay_frame_send(m_pFrames, &frame);
        if (n < 0) break;
        sent += static_cast<size_t>(n);
    } while (sent < count);
    m_pOut = nullptr;
}

// Input may stop anywhere, even inside a frame header: wslay keeps its parse state between calls
// and the next Feed carries on. A count of 0 is fine and leaves length as it was.
bool WsFraming::Feed(const char* data, size_t count, std::vector<char>& stream, size_t& length, std::string& error) {
    m_pIn = data;
    m_nIn = count;
    for (;;) {
        wslay_frame_iocb frame{};
        ssize_t n = wslay_frame_recv(m_pFrames, &frame);
        if (n == WSLAY_ERR_WANT_READ) break;
        if (n < 0) {
            error = "the server's WebSocket frames break the protocol";
            return false;
        }
        // RFC 6455 forbids a server to mask its frames, so a set mask bit is refused like a wrong
        // opcode.
        if ((frame.opcode != WSLAY_BINARY_FRAME && frame.opcode != WSLAY_CONTINUATION_FRAME) || frame.mask) {
            error = "the server sent a WebSocket frame of opcode " + std::to_string(frame.opcode) +
                    (frame.mask ? ", masked" : "") + " (only binary messages carry frames)";
            return false;
        }
        // Needs length <= stream.size(), or the unsigned difference would wrap. With size 65536,
        // length 65000 and 1000 new bytes, only 536 are free, so it grows to 66000; bytes already
        // waiting are kept.
        if (stream.size() - length < frame.data_length) stream.resize(length + frame.data_length);
        // wslay hands out payload from its own buffer, possibly a piece of a frame at a time, so
        // it is copied before the next receive call.
        std::memcpy(stream.data() + length, frame.data, frame.data_length);
        length += frame.data_length;
    }
    m_pIn = nullptr;
    return true;
}
