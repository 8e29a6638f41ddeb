// The WebSocket opening handshake over arbitrary first bytes of a connection, read whole and
// dripped a byte at a time.
// Properties: both readings reach the same verdict, status, answer and bytes used; bytes that
// still wait for more are all used and fewer than the cap; a verdict answers one of 101, 400,
// 403, 404 or 426 with a whole HTTP head, and uses at most the cap (the head's blank line ends
// what it used, unless the head was over the cap); an upgrade answers the key's digest; after a
// verdict no byte is used and the verdict stays.
#include <memory>
#include <string>

#include "k7FuzzSupport.h"
#include "sys/net/k7sysWebSocketHandshake.h"

namespace {

using k7fuzz::Check;
using k7sys::WebSocketEndpoint;
using k7sys::WebSocketHandshake;
using State = WebSocketHandshake::State;

std::shared_ptr<const WebSocketEndpoint> Endpoint() {
    static const auto endpoint = [] {
        auto e = std::make_shared<WebSocketEndpoint>();
        e->path = "/play";
        e->origins = {"https://game.example", "null"};
        e->subprotocol = "k7";
        return e;
    }();
    return endpoint;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void CheckVerdict(const WebSocketHandshake& h, const std::string& input, size_t used) {
    const int status = h.Status();
    Check(status == 101 || status == 400 || status == 403 || status == 404 || status == 426, "a verdict answers a known status");
    Check((status == 101) == (h.state() == State::Accepted), "101 exactly when accepted");
    Check(h.Answer().rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, "the answer starts with its status line");
    Check(EndsWith(h.Answer(), "\r\n\r\n") && h.Answer().find("\r\n\r\n") == h.Answer().size() - 4, "the answer is one whole head");
    Check(used <= WebSocketHandshake::kMaxRequest, "a verdict uses at most the cap");
    const std::string head = input.substr(0, used);
    Check(EndsWith(head, "\r\n\r\n") || used == WebSocketHandshake::kMaxRequest, "what a verdict used ends with the blank line");
    Check(head.find("\r\n\r\n") == std::string::npos || head.find("\r\n\r\n") == head.size() - 4, "a verdict uses one head only");
    if (status == 101) {
        const size_t at = h.Answer().find("Sec-WebSocket-Accept: ");
        Check(at != std::string::npos, "an upgrade answers the key's digest");
        Check(h.Answer().compare(at + 22 + 28, 2, "\r\n") == 0, "the digest is 28 characters");
        Check(h.Subprotocol().empty() || h.Subprotocol() == "k7", "only the endpoint's subprotocol is agreed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    WebSocketHandshake whole(Endpoint());
    size_t wholeUsed = 0;
    const State state = whole.Feed(input.data(), input.size(), &wholeUsed);

    WebSocketHandshake dripped(Endpoint());
    size_t drippedUsed = 0;
    for (size_t i = 0; i < input.size() && dripped.state() == State::NeedMore; ++i) {
        size_t used = 0;
        dripped.Feed(&input[i], 1, &used);
        Check(used == 1, "a dripped byte before the verdict is used");
        drippedUsed += used;
    }
    Check(dripped.state() == state && dripped.Status() == whole.Status() && dripped.Answer() == whole.Answer(),
          "dripped and whole reach the same verdict");

    if (state == State::NeedMore) {
        Check(wholeUsed == size && size < WebSocketHandshake::kMaxRequest, "bytes waiting for more are all used and under the cap");
        Check(whole.Answer().empty() && whole.Status() == 0, "no answer before the verdict");
        return 0;
    }
    Check(drippedUsed == wholeUsed, "dripped and whole use the same bytes");
    CheckVerdict(whole, input, wholeUsed);
    size_t after = 1;
    Check(whole.Feed(input.data(), input.size(), &after) == state && after == 0, "a verdict stays and uses nothing more");
    return 0;
}
