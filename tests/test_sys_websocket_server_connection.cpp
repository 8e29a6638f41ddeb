// A WebSocket connection as the port drives it: the upgrade answered in the out bytes (101, or a
// refusal counted under its cause), the player's frames after it (also in the same read as the
// request), the upgrade's time-out, the listener's cap and its count released, the peer's FIN,
// a refused frame, and the owner's messages and close.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "k7WebSocketTestFrames.h"
#include "sys/net/k7sysWebSocketListener.h"
#include "sys/net/k7sysWebSocketServerConnection.h"

namespace {

using k7sys::EndCause;
using k7sys::WebSocketListener;
using k7sys::WebSocketServerConnection;
using namespace k7test::websocket;

// The time-out for an upgrade is 2000 ms, counted from the time given to each connection. With
// maxUpgrades left at 0 the connections are still taken, so 0 does not mean that none may upgrade.
std::shared_ptr<WebSocketListener> Listener(k7sys::DWORD maxUpgrades = 0) {
    k7sys::WebSocketEndpoint endpoint;
    endpoint.path = "/play";
    endpoint.origins = {"https://game.example"};
    k7sys::WebSocketFramer::Limits limits;
    limits.maxMessage = 4096;
    return std::make_shared<WebSocketListener>(endpoint, limits, 2000, maxUpgrades);
}

// ReadPayload takes the out buffer as well, so a caller needs it at hand even when it just wants
// to read.
std::string Read(WebSocketServerConnection& c, std::string& out) {
    std::string stream;
    char buffer[1024];
    while (size_t n = c.ReadPayload(buffer, sizeof(buffer), out))
        stream.append(buffer, n);
    return stream;
}

TEST(WebSocketServerConnection, UpgradeThenFramesInOneRead) {
    auto listener = Listener();
    WebSocketServerConnection c(listener, 1000);
    // Created at 1000 with a time-out of 2000 ms, hence 3000. The port is given a point in time
    // and not a duration.
    EXPECT_EQ(c.DeadlineMs(), 3000);
    // The upgrade counts from construction, before a byte has arrived, so silent connections use
    // up the listener's cap too.
    EXPECT_EQ(listener->UpgradesInProgress(), 1u);
    std::string out;
    // The explicit length of 9 keeps the zero bytes inside the literal, which would otherwise cut
    // it short.
    const std::string frame("\x05\x00\x01\x00hello", 9);
    const std::string bytes = UpgradeRequest("/play", "https://game.example") + ClientFrame(kBinary, frame);
    c.Receive(bytes.data(), 10, 1000, out);
    EXPECT_FALSE(c.Established());
    EXPECT_TRUE(out.empty()) << "nothing is answered before the request is whole";
    EXPECT_FALSE(c.Write("x", 1, out)) << "no message before the upgrade";
    // The rest of the request and a first frame arrive together. What the handshake leaves unused
    // must go on to the framer, or the player's first message would be lost.
    c.Receive(bytes.data() + 10, bytes.size() - 10, 1001, out);
    ASSERT_TRUE(c.Established());
    EXPECT_EQ(c.Failure(), EndCause::None);
    EXPECT_EQ(c.UpgradeStatus(), 101);
    EXPECT_EQ(listener->UpgradesInProgress(), 0u) << "the upgrade no longer counts once answered";
    EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    EXPECT_EQ(Read(c, out), frame) << "frames in the request's read reach the stream";

    // Drops the HTTP answer, since ParseServerFrames expects nothing but frames.
    out.clear();
    ASSERT_TRUE(c.Write("abc", 3, out));
    auto frames = ParseServerFrames(out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, kBinary);
    EXPECT_EQ(frames[0].payload, "abc");
    // A late Expire has no effect on an established connection, so a port whose timer fires just
    // after the upgrade does no harm.
    c.Expire();
    EXPECT_EQ(c.Failure(), EndCause::None) << "the upgrade's clock stops at its answer";

    out.clear();
    EXPECT_TRUE(c.QueueClose(out));
    EXPECT_FALSE(c.QueueClose(out)) << "one close only";
    EXPECT_FALSE(c.Write("x", 1, out));
    frames = ParseServerFrames(out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, kClose);
    EXPECT_EQ(frames[0].payload, CloseBody(1000));
}

TEST(WebSocketServerConnection, EachEndIsCountedUnderItsCause) {
    struct Case {
        const char* what;
        std::string bytes;
        // A step after the bytes, for ends that come from the port and not from the data. A lambda
        // without captures converts to this plain function pointer; nullptr means that the bytes
        // alone end the connection.
        void (*then)(WebSocketServerConnection&);
        EndCause cause;
        std::string answerStart;
    };
    // A refused origin has its own cause, apart from the other refused upgrades. The last two rows
    // pass the upgrade first, so their answer starts with 101 although the connection ends as a
    // frame refusal.
    const Case cases[] = {
        {"another path", UpgradeRequest("/admin", ""), nullptr, EndCause::WebSocketUpgradeRefused, "HTTP/1.1 404 "},
        {"not an upgrade", "GET /play HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, EndCause::WebSocketUpgradeRefused, "HTTP/1.1 400 "},
        {"over the size cap", "GET /play HTTP/1.1\r\nX: " + std::string(9000, 'a'), nullptr, EndCause::WebSocketUpgradeRefused,
         "HTTP/1.1 400 "},
        {"another site's page", UpgradeRequest("/play", "https://evil.example"), nullptr, EndCause::WebSocketOriginRefused,
         "HTTP/1.1 403 "},
        {"silent until the time-out", "GET /pl", [](WebSocketServerConnection& c) { c.Expire(); },
         EndCause::WebSocketUpgradeTimedOut, ""},
        {"FIN inside the request", "GET /pl", [](WebSocketServerConnection& c) { c.PeerFin(); }, EndCause::Peer, ""},
        {"text message after the upgrade", UpgradeRequest("/play", "") + ClientFrame(kText, "hi"), nullptr,
         EndCause::WebSocketFrameRefused, "HTTP/1.1 101 "},
        {"unmasked frame after the upgrade", UpgradeRequest("/play", "") + ClientFrame(kBinary, "hi", true, false), nullptr,
         EndCause::WebSocketFrameRefused, "HTTP/1.1 101 "},
    };
    for (const Case& c : cases) {
        // A new listener for each row, so that the count below depends on this one connection.
        auto listener = Listener();
        WebSocketServerConnection conn(listener, 0);
        std::string out;
        conn.Receive(c.bytes.data(), c.bytes.size(), 0, out);
        if (c.then)
            c.then(conn);
        EXPECT_EQ(conn.Failure(), c.cause) << c.what;
        EXPECT_TRUE(conn.InputEnded()) << c.what;
        EXPECT_FALSE(conn.WantsInput()) << c.what;
        EXPECT_EQ(out.rfind(c.answerStart, 0), 0u) << c.what << ": " << out.substr(0, 40);
        EXPECT_EQ(listener->UpgradesInProgress(), 0u) << c.what << ": an ended upgrade no longer counts";
        EXPECT_EQ(Read(conn, out), "") << c.what;
        EXPECT_FALSE(conn.Write("x", 1, out)) << c.what;
        // Sends the same bytes again and compares sizes, as out may already hold an answer. An
        // ended connection must not judge a second request.
        const size_t before = out.size();
        conn.Receive(c.bytes.data(), c.bytes.size(), 0, out);
        EXPECT_EQ(out.size(), before) << c.what << ": nothing is answered after the end";
    }
}

TEST(WebSocketServerConnection, ListenerCapRefusesWithoutReading) {
    auto listener = Listener(1);
    // Held by pointer so that the test can destroy it in the middle of its upgrade.
    auto first = std::make_unique<WebSocketServerConnection>(listener, 0);
    WebSocketServerConnection second(listener, 0);
    // The refusal is settled in the constructor, so a port can check Failure before it reads from
    // the socket.
    EXPECT_EQ(second.Failure(), EndCause::WebSocketUpgradeLimit);
    std::string out;
    const std::string request = UpgradeRequest("/play", "");
    second.Receive(request.data(), request.size(), 0, out);
    EXPECT_TRUE(out.empty()) << "a connection over the cap is not answered";
    first.reset();
    // second is still alive here. A count of 0 therefore also shows that a connection over the cap
    // never took a place, which it would otherwise still hold.
    EXPECT_EQ(listener->UpgradesInProgress(), 0u) << "a connection gone mid-upgrade no longer counts";
    WebSocketServerConnection third(listener, 0);
    EXPECT_EQ(third.Failure(), EndCause::None);
}

TEST(WebSocketServerConnection, PeerCloseAndFinAreOrderlyEnds) {
    // Runs the same connection through both orderly ends: a close frame, then a bare FIN without
    // one.
    for (const bool closeFrame : {true, false}) {
        WebSocketServerConnection c(Listener(), 0);
        std::string out;
        const std::string bytes = UpgradeRequest("/play", "") + ClientFrame(kBinary, "last");
        c.Receive(bytes.data(), bytes.size(), 0, out);
        out.clear();
        if (closeFrame) {
            const std::string close = ClientFrame(kClose, CloseBody(1001));
            c.Receive(close.data(), close.size(), 0, out);
            const auto frames = ParseServerFrames(out);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload, CloseBody(1001)) << "the close is answered";
        } else {
            // After the upgrade a FIN leaves the cause at None. Inside the request it is counted
            // under Peer, as the table of causes shows.
            c.PeerFin();
        }
        EXPECT_EQ(c.Failure(), EndCause::None) << closeFrame;
        EXPECT_TRUE(c.InputEnded()) << closeFrame;
        // "last" was not read before the end came, so InputEnded says that no more will arrive,
        // not that everything has been read.
        EXPECT_EQ(Read(c, out), "last") << "the payload before the end is read";
    }
}

}  // namespace
