// k7NetworkClientSocket2: the host's parser cuts the received bytes; plain peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

using namespace k7test;

namespace {

// Drives the client's poll against a real loopback peer while a subclass decides how many received
// bytes count as parsed. Connected links both ends; a test then fills the script, sends from the
// peer, calls SelectEvent, and checks what was offered, what stays held and whether the connection
// survived. The script has to be set before the poll, because PacketParsing runs inside it. The
// last tests cover sending, a failed connect and copying.
char kLoopback[] = "127.0.0.1";

// A parser that answers from a script (then 0) and records what it was offered.
class ScriptedClient : public k7NetworkClientSocket2 {
public:
    // A result of 0 ends the offering for that poll and leaves the bytes held.
    std::deque<int> script;
    std::vector<std::string> offered;
    bool useBase = false;

    int PacketParsing(char* data, int length) override {
        offered.emplace_back(data, static_cast<size_t>(length));
        if (useBase)
            return k7NetworkClientSocket2::PacketParsing(data, length);
        if (script.empty())
            return 0;
        int result = script.front();
        script.pop_front();
        return result;
    }
    int Held() const { return m_nRecvSize; }
    std::string HeldBytes() const { return std::string(m_RecvBuffer, m_nRecvSize); }
};

struct Connected {
    PeerListener listener;
    ScriptedClient client;
    PeerConnection peer;
    Connected() {
        // OnCreate can return before Accept runs on this same thread, as the system completes a
        // connection to a listening socket by itself.
        EXPECT_EQ(client.OnCreate(kLoopback, listener.Port()), 1);
        peer = listener.Accept();
    }
};

// Three sends of 8912 bytes pile up to 26736; one byte more closes the connection and empties the
// buffer.
TEST(ClientSocket2, OwnParserConsumesNothingUntilTheBufferIsFull) {
    Connected c;
    c.client.useBase = true;
    for (int i = 1; i <= 3; ++i) {
        c.peer.Send(Pattern(8912, i));
        c.client.SelectEvent();
        EXPECT_EQ(c.client.Held(), 8912 * i);
    }
    EXPECT_EQ(c.client.HeldBytes(), Pattern(8912, 1) + Pattern(8912, 2) + Pattern(8912, 3));
    c.peer.Send("x");
    c.client.SelectEvent();
    EXPECT_EQ(c.client.IsConnected(), 0);
    EXPECT_EQ(c.client.Held(), 0);
}

TEST(ClientSocket2, UnconsumedBytesMoveToTheFrontAndAreOfferedAgain) {
    Connected c;
    // Taking 3 of 10 bytes leaves 7, offered again in the same poll; 0 stops it there. The next
    // poll appends 3 bytes and offers 10.
    c.client.script = {3, 0};
    c.peer.Send("0123456789");
    c.client.SelectEvent();
    ASSERT_EQ(c.client.offered.size(), 2u);
    EXPECT_EQ(c.client.offered[0], "0123456789");
    EXPECT_EQ(c.client.offered[1], "3456789");
    EXPECT_EQ(c.client.HeldBytes(), "3456789");
    c.peer.Send("abc");
    c.client.SelectEvent();
    ASSERT_EQ(c.client.offered.size(), 3u);
    EXPECT_EQ(c.client.offered[2], "3456789abc");
}

TEST(ClientSocket2, ParserTakingEverythingIsNotCalledAgain) {
    Connected c;
    c.client.script = {5};
    c.peer.Send("hello");
    c.client.SelectEvent();
    EXPECT_EQ(c.client.offered.size(), 1u);
    EXPECT_EQ(c.client.Held(), 0);
    EXPECT_EQ(c.client.IsConnected(), 1);
}

TEST(ClientSocket2, SingleByteIsOffered) {
    Connected c;
    c.peer.Send("z");
    c.client.SelectEvent();
    // No minimum, such as the 4-byte frame header, is awaited before the parser is asked.
    ASSERT_EQ(c.client.offered.size(), 1u);
    EXPECT_EQ(c.client.offered[0], "z");
    EXPECT_EQ(c.client.HeldBytes(), "z");
}

TEST(ClientSocket2, ParserResultsOutOfRangeCloseTheConnection) {
    for (int result : {-1, -8912, 8913, 40000}) {
        SCOPED_TRACE("parser result " + std::to_string(result));
        Connected c;
        LogCapture log;
        // The valid 2 comes first, so the bad result meets 8910 held bytes, which the close must
        // drop. 8913 is one past the largest result accepted.
        c.client.script = {2, result};
        c.peer.Send(Pattern(9000, 1).substr(0, 8912));
        c.client.SelectEvent();
        EXPECT_EQ(c.client.offered.size(), 2u);
        EXPECT_EQ(c.client.IsConnected(), 0);
        EXPECT_EQ(c.client.Held(), 0);
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_TRUE(WaitUntil([&] { return c.peer.ClientClosed(); }));
    }
}

TEST(ClientSocket2, ParserTakingTheLargestMessageIsAccepted) {
    Connected c;
    c.client.script = {8912};
    c.peer.Send(Pattern(8912, 4));
    c.client.SelectEvent();
    EXPECT_EQ(c.client.IsConnected(), 1);
    EXPECT_EQ(c.client.Held(), 0);
}

TEST(ClientSocket2, ParserClaimingMoreThanOfferedDropsTheHeldBytes) {
    Connected c;
    // 8 exceeds the 5 bytes offered but is within 8912, so the held count becomes 0, not -3, and
    // the connection stays open.
    c.client.script = {8};
    c.peer.Send("12345");
    c.client.SelectEvent();
    EXPECT_EQ(c.client.Held(), 0);
    EXPECT_EQ(c.client.IsConnected(), 1);
    c.peer.Send("next");
    c.client.SelectEvent();
    EXPECT_EQ(c.client.offered.back(), "next");
}

TEST(ClientSocket2, SendsFramesAndLogsUnderItsOwnName) {
    Connected c;
    k7NetworkPacket packet(3);
    packet.WriteData("xyz", 3);
    EXPECT_EQ(c.client.SendPacketMessage(&packet), 7);
    EXPECT_EQ(c.peer.ReadExactly(7), Frame(3, "xyz"));

    ScriptedClient closed;
    LogCapture log;
    closed.SelectEvent();
    EXPECT_TRUE(log.Lines().empty());  // a closed object polls quietly
    RefusingPort refusing;
    EXPECT_EQ(closed.OnCreate(kLoopback, refusing.Port()), 0);
    EXPECT_TRUE(log.Contains("[k7NetworkClientSocket2::OnConnectTo]"));
    EXPECT_EQ(closed.IsConnected(), 0);
}

TEST(ClientSocket2, CopyStartsClosedAndNeverClosesItsSource) {
    Connected c;
    { ScriptedClient copy(c.client); EXPECT_EQ(copy.IsConnected(), 0); }
    // The copy was destroyed just above; had it shared the socket, its destruction could have
    // closed this connection.
    EXPECT_EQ(c.client.IsConnected(), 1);
    EXPECT_EQ(c.client.SendPacketMessage("ok", 2), 2);
    EXPECT_EQ(c.peer.ReadExactly(2), "ok");
}

}  // namespace
