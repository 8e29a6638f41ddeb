// The opening handshake of a WebSocket connection, server side: a browser's HTTP/1.1 upgrade
// request read from the first bytes of an accepted connection, and the answer to it (private to
// the layer).
//
// Feed takes the bytes as they come (one at a time works) and keeps only the request's head,
// never more than kMaxRequest bytes of it. Once the head's blank line has come, the request is
// judged against the listener's WebSocketEndpoint and Answer() holds the bytes to send back: 101
// with Sec-WebSocket-Accept (and the subprotocol chosen, when one is) for an upgrade this
// endpoint takes, else a refusal that ends the connection: 400 for a request that is not a valid
// upgrade (or is over the size cap), 404 for another path, 403 for an Origin not accepted, 426
// (naming version 13) for another WebSocket version. No extension is ever agreed (so no
// compression). Bytes after the head are not the handshake's: Feed says how many it used.
//
// Ownership and threads: holds a copy of the head read so far and shares the endpoint. Not
// thread-safe: the owner serialises every call.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace k7sys {

// What a WebSocket listener answers: set by the host before the listener opens, read only after.
struct WebSocketEndpoint {
    std::string path = "/";            // the request path it answers (the query is not part of it)
    std::vector<std::string> origins;  // the browser origins accepted ("https://game.example")
    bool anyOrigin = false;            // the host's explicit "any": every origin is accepted
    std::string subprotocol;           // chosen when the client offers it; "" for none
};

// An endpoint for path ("/play": a path without query or spaces) accepting the origins of text:
// origins separated by commas or spaces ("https://game.example, http://localhost:8080"; "null"
// for sandboxed pages), "*" for any, "" for none. False, with the entry at fault in *bad, when
// the path or an origin is not one (an origin is a scheme, "://", a host and an optional port).
bool MakeWebSocketEndpoint(const std::string& path, const std::string& origins, const std::string& subprotocol,
                           WebSocketEndpoint* endpoint, std::string* bad);

class WebSocketHandshake {
public:
    // The longest request head read; a longer one is refused with 400.
    static constexpr size_t kMaxRequest = 8 * 1024;

    enum class State {
        NeedMore,  // the head's blank line has not come yet
        Accepted,  // a valid upgrade: send Answer(), then the connection carries frames
        Refused,   // send Answer(), then end the connection
    };

    explicit WebSocketHandshake(std::shared_ptr<const WebSocketEndpoint> endpoint);

    // Reads up to size bytes of the request: the state after them, and in *used how many of them
    // belong to the handshake (every one while it needs more; after a verdict, the bytes past
    // the head are the peer's first frames). Bytes fed after a verdict are not used.
    State Feed(const char* data, size_t size, size_t* used);

    State state() const { return m_State; }
    // The HTTP status answered: 101 when accepted; 400, 403, 404 or 426 when refused; 0 before.
    int Status() const { return m_nStatus; }
    // Why a request was refused, in a few words ("" otherwise), for the owner's log.
    const char* Reason() const { return m_Reason; }
    // The bytes of the answer (empty before the verdict).
    const std::string& Answer() const { return m_Answer; }
    // The subprotocol agreed, "" for none.
    const std::string& Subprotocol() const { return m_Subprotocol; }

    // The Sec-WebSocket-Accept value of a Sec-WebSocket-Key (base64 of the SHA-1 of the key and
    // the protocol's GUID).
    static std::string AcceptValue(std::string_view key);

private:
    void Judge();
    void Accept(std::string_view key);
    void Refuse(int status, const char* reason);

    std::shared_ptr<const WebSocketEndpoint> m_Endpoint;
    std::string m_Head;  // the request's bytes so far, up to its blank line
    State m_State = State::NeedMore;
    int m_nStatus = 0;
    const char* m_Reason = "";
    std::string m_Answer;
    std::string m_Subprotocol;
};

}  // namespace k7sys
