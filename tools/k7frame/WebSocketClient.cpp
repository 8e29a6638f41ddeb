#include "WebSocketClient.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "PeerStream.h"

namespace k7frame {

namespace {

constexpr size_t kMaxAnswerHead = 8 * 1024;       // the server's 101 head; a longer one is refused
constexpr uint64_t kMaxMessage = 1024 * 1024;     // a server message past this ends the connection
const char* const kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, size_t count) {
    std::string text(4 * ((count + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(count));
    return text;
}

// The value of header name in head (the answer's head, lines after the status line), "" when
// it is absent; names compare without case.
std::string HeaderValue(const std::string& head, const char* name) {
    const size_t nameLength = std::strlen(name);
    for (size_t line = head.find("\r\n"); line != std::string::npos && line + 2 < head.size();) {
        line += 2;
        size_t end = head.find("\r\n", line);
        if (end == std::string::npos)
            break;
        if (end - line > nameLength && head[line + nameLength] == ':' &&
            strncasecmp(head.c_str() + line, name, nameLength) == 0) {
            std::string value = head.substr(line + nameLength + 1, end - line - nameLength - 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
        line = end;
    }
    return "";
}

bool ContainsToken(const std::string& list, const char* token) {
    std::string lowered = list;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered.find(token) != std::string::npos;
}

}  // namespace

WebSocketClient::WebSocketClient(PeerStream& stream) : m_Stream(stream) {}

WebSocketClient::~WebSocketClient() {
    if (m_pContext != nullptr)
        wslay_event_context_free(m_pContext);
}

bool WebSocketClient::Upgrade(const std::string& target, const std::string& authority, const std::string& origin,
                              Deadline deadline, std::string* problem) {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        *problem = "no random bytes for Sec-WebSocket-Key";
        return false;
    }
    const std::string key = Base64(nonce, sizeof(nonce));
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty())
        request += "Origin: " + origin + "\r\n";
    request += "\r\n";
    if (!m_Stream.WriteAll(request.data(), request.size(), deadline)) {
        *problem = "writing the WebSocket upgrade request failed";
        return false;
    }

    std::string answer;
    size_t headEnd = std::string::npos;
    while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
        char buffer[1024];
        if (answer.size() > kMaxAnswerHead) {
            *problem = "the answer to the WebSocket upgrade is over 8192 bytes";
            return false;
        }
        long got = m_Stream.ReadSome(buffer, sizeof(buffer), deadline);
        if (got <= 0) {
            *problem = got == 0 ? "no answer to the WebSocket upgrade in time"
                                : "the server closed the connection during the WebSocket upgrade";
            return false;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    const std::string head = answer.substr(0, headEnd + 2);
    m_Input = answer.substr(headEnd + 4);  // frames the server sent right after its answer
    const std::string statusLine = head.substr(0, head.find("\r\n"));
    if (statusLine.rfind("HTTP/1.1 101", 0) != 0) {
        *problem = "the server refused the WebSocket upgrade: " + statusLine;
        return false;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    const std::string keyed = key + kAcceptGuid;
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    if (!ContainsToken(HeaderValue(head, "Upgrade"), "websocket") ||
        !ContainsToken(HeaderValue(head, "Connection"), "upgrade")) {
        *problem = "the server's 101 answer does not name the websocket upgrade";
        return false;
    }
    if (HeaderValue(head, "Sec-WebSocket-Accept") != Base64(digest, sizeof(digest))) {
        *problem = "the server's Sec-WebSocket-Accept does not match the key";
        return false;
    }
    if (!HeaderValue(head, "Sec-WebSocket-Extensions").empty()) {
        *problem = "the server agreed an extension that was not offered";
        return false;
    }

    wslay_event_callbacks callbacks{};
    callbacks.recv_callback = OnRecv;
    callbacks.send_callback = OnSend;
    callbacks.genmask_callback = OnMask;
    callbacks.on_msg_recv_callback = OnMessage;
    if (wslay_event_context_client_init(&m_pContext, &callbacks, this) != 0) {
        *problem = "no memory for the WebSocket frames";
        return false;
    }
    wslay_event_config_set_max_recv_msg_length(m_pContext, kMaxMessage);
    return true;
}

ssize_t WebSocketClient::OnRecv(wslay_event_context* context, uint8_t* buffer, size_t length, int, void* self) {
    auto* client = static_cast<WebSocketClient*>(self);
    if (client->m_Input.empty()) {
        wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    size_t count = std::min(length, client->m_Input.size());
    std::memcpy(buffer, client->m_Input.data(), count);
    client->m_Input.erase(0, count);
    return static_cast<ssize_t>(count);
}

// wslay gives a frame's header and payload in separate calls (WSLAY_MSG_MORE before the last):
// they go out in one write, so that a message is one segment where it fits one.
ssize_t WebSocketClient::OnSend(wslay_event_context* context, const uint8_t* data, size_t length, int flags,
                                void* self) {
    auto* client = static_cast<WebSocketClient*>(self);
    client->m_Output.append(reinterpret_cast<const char*>(data), length);
    if ((flags & WSLAY_MSG_MORE) != 0)
        return static_cast<ssize_t>(length);
    const bool written = client->m_Stream.WriteAll(client->m_Output.data(), client->m_Output.size(),
                                                   client->m_WriteDeadline);
    client->m_Output.clear();
    if (!written) {
        client->m_bWriteFailed = true;
        wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return static_cast<ssize_t>(length);
}

int WebSocketClient::OnMask(wslay_event_context* context, uint8_t* buffer, size_t length, void*) {
    if (RAND_bytes(buffer, static_cast<int>(length)) == 1)
        return 0;
    wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

void WebSocketClient::OnMessage(wslay_event_context*, const wslay_event_on_msg_recv_arg* arg, void* self) {
    auto* client = static_cast<WebSocketClient*>(self);
    if (arg->opcode == WSLAY_BINARY_FRAME && client->m_pSink != nullptr)
        (*client->m_pSink)(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    else if (arg->opcode == WSLAY_TEXT_FRAME && client->m_Problem.empty())
        client->m_Problem = "the server sent a text message";
    else if (arg->opcode == WSLAY_CONNECTION_CLOSE)
        client->m_nCloseStatus = arg->status_code;
}

bool WebSocketClient::Flush(Deadline deadline) {
    m_WriteDeadline = deadline;
    while (wslay_event_want_write(m_pContext) && !m_bWriteFailed)
        if (wslay_event_send(m_pContext) != 0)
            break;
    if (m_bWriteFailed && m_Problem.empty())
        m_Problem = "writing to the server failed";
    return !m_bWriteFailed;
}

bool WebSocketClient::Open() const {
    return !m_bEnded && !m_bWriteFailed && m_Problem.empty() && wslay_event_want_read(m_pContext);
}

bool WebSocketClient::SendMessage(const char* data, size_t count, Deadline deadline) {
    wslay_event_msg message{WSLAY_BINARY_FRAME, reinterpret_cast<const uint8_t*>(data), count};
    if (!Open() || wslay_event_queue_msg(m_pContext, &message) != 0)
        return false;
    return Flush(deadline);
}

bool WebSocketClient::Receive(const PayloadSink& sink, Deadline deadline) {
    if (!Open())
        return false;
    if (m_Input.empty()) {
        char buffer[16 * 1024];
        long got = m_Stream.ReadSome(buffer, sizeof(buffer), deadline);
        if (got < 0) {
            m_bEnded = true;
            if (m_nCloseStatus == 0 && m_Problem.empty())
                m_Problem = "the server closed the connection without a close frame";
            return false;
        }
        m_Input.append(buffer, static_cast<size_t>(got));
    }
    m_pSink = &sink;
    int parsed = wslay_event_recv(m_pContext);
    m_pSink = nullptr;
    if (parsed != 0 && m_Problem.empty())
        m_Problem = "the server's frames break the WebSocket protocol";
    Flush(deadline);  // pongs and the answer to a close
    return Open();
}

}  // namespace k7frame
