// The WebSocket opening handshake: a table of upgrade requests and the status each is answered
// with, the 101's Sec-WebSocket-Accept (the RFC's own example), the subprotocol choice, the
// origin rules (a list, none, "any"), a request dripped a byte at a time, one over the size cap,
// and the peer's bytes after the head left to the frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sys/net/k7sysWebSocketHandshake.h"

namespace {

using k7sys::WebSocketEndpoint;
using k7sys::WebSocketHandshake;
using State = WebSocketHandshake::State;

// 24 base64 characters, the last two of them padding, which is the form a 16-byte value takes. It
// goes into the request and into AcceptValue as this text.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The defaults match the default Request: same path, same origin, no subprotocol. A test that
// changes one side alone therefore sees the effect of that one setting.
std::shared_ptr<const WebSocketEndpoint> Endpoint(std::vector<std::string> origins = {"https://game.example"}, bool any = false,
                                                  std::string subprotocol = "") {
    auto e = std::make_shared<WebSocketEndpoint>();
    e->path = "/play";
    e->origins = std::move(origins);
    e->anyOrigin = any;
    e->subprotocol = std::move(subprotocol);
    return e;
}

// A browser's upgrade request with one header replaced (name: value), removed (name: nullptr
// value) or added.
struct Edit {
    // Matched against the default headers letter for letter, although HTTP ignores case in names.
    // A name in another case is thus added as a second header: "host" next to "Host" makes the
    // request with two Hosts.
    std::string name;
    // An empty string is not the same as nullptr: it keeps the header with nothing after the
    // colon, as in the row with an empty Host.
    const char* value;
};

// Applies the edits in order to a valid upgrade request. Names and values are written out
// unchecked, so an edit can also produce malformed text such as a folded line or a space before
// the colon.
std::string Request(std::vector<Edit> edits = {}, std::string requestLine = "GET /play HTTP/1.1") {
    // A vector of pairs and not a map, so that the order is kept and the same header can appear
    // twice.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Host", "game.example:8443"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", kKey},
        {"Sec-WebSocket-Version", "13"}, {"Origin", "https://game.example"}};
    for (const Edit& edit : edits) {
        bool found = false;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it->first == edit.name) {
                // Set for a removal too, so that a header just erased is not taken for a missing
                // one.
                found = true;
                if (edit.value)
                    it->second = edit.value;
                else
                    fields.erase(it);
                // The loop must end here because erase has made the iterator invalid.
                break;
            }
        }
        if (!found && edit.value)
            fields.emplace_back(edit.name, edit.value);
    }
    std::string text = requestLine + "\r\n";
    for (const auto& [name, value] : fields)
        text += name + ": " + value + "\r\n";
    // The empty line ends the head. Without it the handshake would keep waiting for more.
    return text + "\r\n";
}

// Feeds the whole request in one call and returns the handshake for its verdict to be inspected.
// Feed's result is dropped because state() and Status() report it afterwards. The default endpoint
// is built anew for each call.
WebSocketHandshake Judged(const std::string& request, std::shared_ptr<const WebSocketEndpoint> endpoint = Endpoint()) {
    WebSocketHandshake h(std::move(endpoint));
    size_t used = 0;
    h.Feed(request.data(), request.size(), &used);
    return h;
}

struct Case {
    const char* what;
    std::string request;
    int status;
};

TEST(WebSocketHandshake, EachRequestIsAnsweredWithItsStatus) {
    // Rows differ from the valid request in one respect each, so the status can be traced to it. A
    // wrong path gives 404, a foreign origin 403 and a version other than exactly "13" gives 426,
    // even a list that contains 13. Other faults give 400. The garbage line goes in at offset 20,
    // right after the 18 characters of the request line and its CR LF.
    const std::vector<Case> cases = {
        {"a browser's upgrade", Request(), 101},
        {"header names and tokens in any case, lists and spaces",
         Request({{"Upgrade", "h2c, WebSocket"}, {"Connection", "keep-alive,  UPGRADE "}, {"Host", nullptr}, {"hOsT", "x"}}), 101},
        {"a query after the path", Request({}, "GET /play?room=7 HTTP/1.1"), 101},
        {"no Origin (not a browser)", Request({{"Origin", nullptr}}), 101},
        {"origin compared without case", Request({{"Origin", "HTTPS://Game.Example"}}), 101},
        {"a compression offer is ignored", Request({{"Sec-WebSocket-Extensions", "permessage-deflate"}}), 101},
        {"POST", Request({}, "POST /play HTTP/1.1"), 400},
        {"lower-case method", Request({}, "get /play HTTP/1.1"), 400},
        {"HTTP/1.0", Request({}, "GET /play HTTP/1.0"), 400},
        {"two spaces in the request line", Request({}, "GET  /play HTTP/1.1"), 400},
        {"no version in the request line", Request({}, "GET /play"), 400},
        {"absolute target", Request({}, "GET http://game.example/play HTTP/1.1"), 400},
        {"no Host", Request({{"Host", nullptr}}), 400},
        {"empty Host", Request({{"Host", ""}}), 400},
        {"two Hosts", Request({{"host", "other"}}), 400},
        {"no Upgrade", Request({{"Upgrade", nullptr}}), 400},
        {"Upgrade to something else", Request({{"Upgrade", "h2c"}}), 400},
        {"Upgrade naming websocket inside a token", Request({{"Upgrade", "websockets"}}), 400},
        {"no Connection", Request({{"Connection", nullptr}}), 400},
        {"Connection without Upgrade", Request({{"Connection", "keep-alive"}}), 400},
        {"no Sec-WebSocket-Key", Request({{"Sec-WebSocket-Key", nullptr}}), 400},
        {"key of 15 bytes", Request({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ="}}), 400},
        {"key of 17 bytes", Request({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=A"}}), 400},
        {"key not base64", Request({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ*=="}}), 400},
        {"two keys", Request({{"sec-websocket-key", kKey}}), 400},
        {"no version", Request({{"Sec-WebSocket-Version", nullptr}}), 426},
        {"version 8", Request({{"Sec-WebSocket-Version", "8"}}), 426},
        {"version list", Request({{"Sec-WebSocket-Version", "13, 8"}}), 426},
        {"another path", Request({}, "GET /admin HTTP/1.1"), 404},
        {"the path with a slash more", Request({}, "GET /play/ HTTP/1.1"), 404},
        {"another site's page", Request({{"Origin", "https://evil.example"}}), 403},
        {"a sandboxed page (null origin)", Request({{"Origin", "null"}}), 403},
        {"two Origins", Request({{"origin", "https://game.example"}}), 400},
        {"folded header line", Request({{"X-A", "a\r\n  b"}}), 400},
        {"space before the colon", Request({{"X-A ", "b"}}), 400},
        {"header line without colon", Request().insert(20, "garbage\r\n"), 400},
        {"control byte in a value", Request({{"X-A", "a\x01"}}), 400},
        {"bare CR in a value", Request({{"X-A", "a\rb"}}), 400},
    };
    for (const Case& c : cases) {
        const WebSocketHandshake h = Judged(c.request);
        EXPECT_EQ(h.Status(), c.status) << c.what << ": " << h.Reason();
        EXPECT_EQ(h.state(), c.status == 101 ? State::Accepted : State::Refused) << c.what;
        // rfind with position 0 tests for a prefix without searching further. The space after the
        // number makes sure the status ends there.
        EXPECT_EQ(h.Answer().rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.what << ": " << h.Answer();
        // No extension is ever agreed, not even when the client offers compression. The framer
        // relies on this when it refuses frames with a reserved bit set.
        EXPECT_EQ(h.Answer().find("Sec-WebSocket-Extensions"), std::string::npos) << c.what;
        // A refusal announces that the connection ends. A 101 must not, since it carries
        // "Connection: Upgrade" and the same connection goes on with frames.
        if (c.status != 101) {
            EXPECT_NE(h.Answer().find("Connection: close\r\n"), std::string::npos) << c.what;
        }
    }
}

TEST(WebSocketHandshake, AcceptAnswersTheKeysDigest) {
    // By the WebSocket standard this is the base64 form of the SHA-1 digest of the key's text
    // joined with a fixed GUID. The 20-byte digest always gives 28 characters.
    EXPECT_EQ(WebSocketHandshake::AcceptValue(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const WebSocketHandshake h = Judged(Request());
    // Compares the whole answer, so an extra header, a different order or a missing blank line at
    // the end would show up. Bytes after that blank line would be read by the client as frames.
    EXPECT_EQ(h.Answer(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketHandshake, VersionRefusalNamesVersion13) {
    const WebSocketHandshake h = Judged(Request({{"Sec-WebSocket-Version", "8"}}));
    // The CR LF on both sides makes the match a complete header line and not a part of another
    // one.
    EXPECT_NE(h.Answer().find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << h.Answer();
    EXPECT_NE(h.Answer().find("\r\nUpgrade: websocket\r\n"), std::string::npos) << h.Answer();
}

TEST(WebSocketHandshake, SubprotocolIsChosenOnlyWhenOffered) {
    const auto endpoint = Endpoint({"https://game.example"}, false, "k7.v1");
    // The offer is a list and is compared without case, but the answer uses the endpoint's own
    // spelling: "K7.V1" is answered as "k7.v1".
    const WebSocketHandshake offered = Judged(Request({{"Sec-WebSocket-Protocol", "chat, K7.V1"}}), endpoint);
    EXPECT_EQ(offered.Status(), 101);
    EXPECT_EQ(offered.Subprotocol(), "k7.v1");
    EXPECT_NE(offered.Answer().find("\r\nSec-WebSocket-Protocol: k7.v1\r\n"), std::string::npos);

    // No common subprotocol is not a refusal. The upgrade succeeds without the header, and the
    // client can see that nothing was chosen.
    const WebSocketHandshake other = Judged(Request({{"Sec-WebSocket-Protocol", "chat"}}), endpoint);
    EXPECT_EQ(other.Status(), 101);
    EXPECT_EQ(other.Subprotocol(), "");
    EXPECT_EQ(other.Answer().find("Sec-WebSocket-Protocol"), std::string::npos);

    // An endpoint without a subprotocol ignores the offer and does not echo it back.
    const WebSocketHandshake noneSet = Judged(Request({{"Sec-WebSocket-Protocol", "k7.v1"}}));
    EXPECT_EQ(noneSet.Answer().find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(WebSocketHandshake, OriginRules) {
    const std::string browser = Request({{"Origin", "https://a.example"}});
    // The braces pass an empty list, not the default argument. It still lets in clients that send
    // no Origin, as the table of statuses shows; just requests naming an origin are turned away.
    EXPECT_EQ(Judged(browser, Endpoint({})).Status(), 403) << "no list accepts no browser";
    EXPECT_EQ(Judged(browser, Endpoint({}, true)).Status(), 101) << "\"any\" accepts every browser";
    EXPECT_EQ(Judged(browser, Endpoint({"https://b.example", "https://a.example"})).Status(), 101);
    EXPECT_EQ(Judged(browser, Endpoint({"https://a.example:443"})).Status(), 403) << "origins are compared whole";
    EXPECT_EQ(Judged(browser, Endpoint({"http://a.example"})).Status(), 403) << "the scheme is part of the origin";
}

TEST(WebSocketHandshake, DrippedRequestReadsAsWhole) {
    const std::string request = Request();
    WebSocketHandshake h(Endpoint());
    // Stops one byte short of the end, so that the final line feed alone decides the verdict
    // below.
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        size_t used = 0;
        ASSERT_EQ(h.Feed(&request[i], 1, &used), State::NeedMore) << "at byte " << i;
        ASSERT_EQ(used, 1u);
        ASSERT_TRUE(h.Answer().empty());
    }
    size_t used = 0;
    EXPECT_EQ(h.Feed(&request.back(), 1, &used), State::Accepted);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(h.Answer(), Judged(request).Answer());
}

TEST(WebSocketHandshake, BytesAfterTheHeadAreNotUsed) {
    const std::string request = Request();
    // One masked binary frame: two header bytes for a final message of 5 bytes, four mask bytes,
    // then the payload. It has no zero byte, so the plain literal is taken in full.
    const std::string frames = "\x82\x85\x01\x02\x03\x04hello";
    const std::string stream = request + frames;
    WebSocketHandshake h(Endpoint());
    // The head split in two, its blank line across the cut.
    size_t used = 0;
    // The head ends in CR LF CR LF, and leaving out the last two bytes cuts that mark in half. The
    // handshake has to remember what it saw across calls.
    ASSERT_EQ(h.Feed(stream.data(), request.size() - 2, &used), State::NeedMore);
    EXPECT_EQ(used, request.size() - 2);
    // The arguments are computed from the old value of used before Feed overwrites it.
    ASSERT_EQ(h.Feed(stream.data() + used, stream.size() - used, &used), State::Accepted);
    // used counts the bytes of this call, not of the whole request. The caller hands the rest,
    // from that offset on, to the frames.
    EXPECT_EQ(used, 2u);
    // After the verdict nothing more is used.
    EXPECT_EQ(h.Feed(frames.data(), frames.size(), &used), State::Accepted);
    // used is set to 0 here and not left at its old value, so a caller may add it to its offset
    // without checking the state first.
    EXPECT_EQ(used, 0u);
}

TEST(WebSocketHandshake, HeadOverTheCapIsRefused) {
    WebSocketHandshake h(Endpoint());
    const std::string start = "GET /play HTTP/1.1\r\nX-Pad: ";
    size_t used = 0;
    ASSERT_EQ(h.Feed(start.data(), start.size(), &used), State::NeedMore);
    // The pad alone is as long as the cap, so together with the start the head is too long by
    // start.size() bytes and never reaches its blank line.
    const std::string pad(WebSocketHandshake::kMaxRequest, 'a');
    EXPECT_EQ(h.Feed(pad.data(), pad.size(), &used), State::Refused);
    EXPECT_EQ(used, WebSocketHandshake::kMaxRequest - start.size()) << "no byte past the cap is taken";
    EXPECT_EQ(h.Status(), 400);

    // A valid request padded to just the cap is still read.
    std::string padded = Request({{"X-Pad", "a"}});
    // "X-Pad: " has 7 characters, so the filler goes in just before the value's "a". The count is
    // what the request still lacks, which brings it to the cap exactly.
    padded.insert(padded.find("X-Pad: a") + 7, WebSocketHandshake::kMaxRequest - padded.size(), 'a');
    ASSERT_EQ(padded.size(), WebSocketHandshake::kMaxRequest);
    EXPECT_EQ(Judged(padded).Status(), 101);
    // One byte more puts the same request over the cap, which pins the border: a length equal to
    // the cap passes, one above it fails.
    padded.insert(padded.find("X-Pad: a") + 7, "a");
    EXPECT_EQ(Judged(padded).Status(), 400);
}

TEST(WebSocketHandshake, EndpointSettingsAreChecked) {
    struct Case {
        std::string path, origins, subprotocol;
        bool made;
        // The piece of the settings that was rejected, for use in an error message. It stays empty
        // on success.
        std::string bad;
    };
    // Origins may be separated by commas, spaces or both, and "null" is a valid entry. An origin
    // needs a scheme and a host and may not end in a slash. The path must start with a slash and
    // hold neither a query nor a space.
    const std::vector<Case> cases = {
        {"/play", "https://game.example, http://localhost:8080 null", "k7.v1", true, ""},
        {"/", "*", "", true, ""},
        {"/play", "", "", true, ""},
        {"play", "", "", false, "play"},
        {"/play?x=1", "", "", false, "/play?x=1"},
        {"/pl ay", "", "", false, "/pl ay"},
        {"/play", "game.example", "", false, "game.example"},
        {"/play", "https://game.example/", "", false, "https://game.example/"},
        {"/play", "https://", "", false, "https://"},
        {"/play", "", "a b", false, "a b"},
    };
    for (const Case& c : cases) {
        WebSocketEndpoint e;
        std::string bad;
        EXPECT_EQ(k7sys::MakeWebSocketEndpoint(c.path, c.origins, c.subprotocol, &e, &bad), c.made) << c.path << " " << c.origins;
        EXPECT_EQ(bad, c.bad) << c.path << " " << c.origins;
    }
    WebSocketEndpoint e;
    std::string bad;
    // The doubled comma leaves an empty piece, which is skipped. "*" sets anyOrigin and does not
    // enter the list, so the two origins beside it are kept.
    ASSERT_TRUE(k7sys::MakeWebSocketEndpoint("/play", "https://a.example,,https://b.example *", "p", &e, &bad));
    EXPECT_EQ(e.origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_TRUE(e.anyOrigin);
    EXPECT_EQ(e.subprotocol, "p");
}

}  // namespace
