// k7NetworkSession: the parse loop, the free state, sends, the scrambling of two values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "k7ServerKit.h"

using k7servertest::Client;
using k7servertest::Server;
using k7test::Frame;
using k7test::Pattern;

namespace {

// Takes whole frames by their size word, or what the test scripted, and records every call.
class RecordingSession : public k7NetworkSession {
public:
    // One parser call as Dispatch made it: where in the receive buffer the offered bytes began,
    // and how many were offered.
    struct Call {
        int offset;
        int count;
    };
    std::vector<Call> calls;
    std::vector<int> script;  // results to return in turn; empty: take one whole frame

    // Stands in for a host's parser: the return value tells the parse loop how many bytes to drop
    // from the front. Scripted results are used up first; once they run out, whole frames are
    // taken.
    int PacketParsing(char* data, int count) override {
        // The offset is measured from m_RecvBuf, which works because the loop passes pointers into
        // that buffer, not a copy.
        calls.push_back({static_cast<int>(data - m_RecvBuf), count});
        if (!script.empty()) {
            int result = script.front();
            script.erase(script.begin());
            return result;
        }
        int frame = k7NetworkPacket::FrameSizeOf(data);
        // Zero means the frame is still incomplete, so the loop stops and keeps the bytes for the
        // next read.
        return frame <= count ? frame : 0;
    }

    // Bytes arriving as one completed read.
    void Arrive(const std::string& bytes) {
        // New bytes go behind those already held, and Dispatch is given only the new count. The
        // caller must keep held plus new bytes within the receive buffer.
        std::memcpy(m_RecvBuf + m_nRecvSize, bytes.data(), bytes.size());
        Dispatch(static_cast<uint32_t>(bytes.size()));
    }
};

}  // namespace

TEST(ServerSession, ConstructedFree) {
    k7NetworkSession session;
    EXPECT_EQ(session.m_Socket, K7_INVALID_SOCKET);
    EXPECT_EQ(session.GetIsActive(), 0);
    EXPECT_EQ(session.m_nRecvSize, 0);
    EXPECT_EQ(session.m_nWorkingIndex, -1);
    EXPECT_STREQ(session.GetIpString(), "");
    k7test::LogCapture log;
    k7NetworkPacket packet(1);
    // On a free session SendMessage returns 0 without logging, whereas SendPacketMessage below
    // also returns 0 but leaves a log line.
    EXPECT_EQ(session.SendMessage(&packet), 0);
    EXPECT_EQ(session.WaitPacketReceive(), 0);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(session.SendPacketMessage(&packet), 0);  // tries all the same, and says so
    EXPECT_TRUE(log.Contains("[k7NetworkSession::SendMessage]"));
}

// Each case feeds one read to a fresh session and compares the calls made and the bytes left. With
// 6 + 5 + 2 bytes, the parser is offered 13 at offset 0 and takes 6, is offered 7 at offset 6 and
// takes 5, and the last 2 are under the four-byte minimum, so they stay.
TEST(ServerSession, ParseLoop) {
    const std::string six = Frame(1, "ab"), five = Frame(2, "c");
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> script;
        std::vector<RecordingSession::Call> calls;
        int held;
    };
    const Case cases[] = {
        {"three bytes: not offered", "abc", {}, {}, 3},
        {"two frames and two bytes", six + five + "xy", {}, {{0, 13}, {6, 7}}, 2},
        {"exactly four left are offered", six + "wxyz", {}, {{0, 10}, {6, 4}}, 4},
        {"nothing taken at first", six, {0}, {{0, 6}}, 6},
        {"more taken than offered empties the buffer", six + five, {20}, {{0, 11}}, 0},
        {"a negative result takes nothing", six, {-3}, {{0, 6}}, 6},
    };
    for (const Case& c : cases) {
        RecordingSession session;
        session.script = c.script;
        session.Arrive(c.bytes);
        // A fatal check, since the loop below indexes both lists by the expected count.
        ASSERT_EQ(session.calls.size(), c.calls.size()) << c.name;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(session.calls[i].offset, c.calls[i].offset) << c.name << " call " << i;
            EXPECT_EQ(session.calls[i].count, c.calls[i].count) << c.name << " call " << i;
        }
        EXPECT_EQ(session.m_nRecvSize, c.held) << c.name;
        // Just the case ending in "xy" holds two bytes; they must have been moved to the front,
        // where the next read continues.
        if (c.held == 2) {
            EXPECT_EQ(std::string(session.m_RecvBuf, 2), "xy") << c.name;
        }
    }
}

TEST(ServerSession, AFrameSplitAcrossReadsIsJoinedInPlace) {
    RecordingSession session;
    // 4 header bytes and 100 data bytes make 104. The reads bring the held total to 3, 53 and 104:
    // the first is too short to offer, the second is offered but not taken, the third completes
    // the frame.
    const std::string frame = Frame(3, Pattern(100, 1));
    session.Arrive(frame.substr(0, 3));
    EXPECT_TRUE(session.calls.empty());
    session.Arrive(frame.substr(3, 50));
    session.Arrive(frame.substr(53));
    EXPECT_EQ(session.m_nRecvSize, 0);
    ASSERT_EQ(session.calls.size(), 2u);  // a partial offer, then the whole frame
    EXPECT_EQ(session.calls[1].count, static_cast<int>(frame.size()));
    session.Dispatch(0);  // an empty count is ignored
    EXPECT_EQ(session.calls.size(), 2u);
}

TEST(ServerSession, AFullBufferIsParsedToo) {
    RecordingSession session;
    const std::string largest = Frame(4, Pattern(k7NetworkPacket::kMaxDataSize, 2));
    session.Arrive(largest.substr(0, 5000));
    // The last call's count equals kRecvBufferSize, so the largest frame fills the buffer to its
    // last byte. The loop has to parse at that point, as there is no room for another read.
    session.Arrive(largest.substr(5000));  // the buffer is now exactly full
    EXPECT_EQ(session.m_nRecvSize, 0);
    ASSERT_FALSE(session.calls.empty());
    EXPECT_EQ(session.calls.back().count, k7NetworkSession::kRecvBufferSize);
}

// Without an override, whatever is offered is consumed, so 7 bytes leave nothing. The four-byte
// minimum still applies before the parser is asked, so 3 bytes remain held.
TEST(ServerSession, TheBaseParserTakesEverything) {
    k7NetworkSession session;
    std::memcpy(session.m_RecvBuf, "abcdefg", 7);
    session.Dispatch(7);
    EXPECT_EQ(session.m_nRecvSize, 0);
    std::memcpy(session.m_RecvBuf, "abc", 3);
    session.Dispatch(3);
    EXPECT_EQ(session.m_nRecvSize, 3);
}

TEST(ServerSession, CreateRecordsThePeerAndACopyStaysFree) {
    k7NetworkSession session;
    // OnCreate must reset this count, or the new peer's first bytes would be appended after 17
    // stale ones.
    session.m_nRecvSize = 17;  // left from an earlier connection
    k7SockAddrIn peer{};
    peer.sin_family = 2;
    peer.sin_port = 0x3930;             // 12345 in network byte order
    // On a little-endian machine this value lies in memory as 0A 01 02 03, the order in which the
    // address text is read. The session keeps both address and port in network order.
    peer.sin_addr.s_addr = 0x0302010A;  // 10.1.2.3
    EXPECT_EQ(session.OnCreate(K7_INVALID_SOCKET, &peer), 1);
    EXPECT_EQ(session.GetIsActive(), 1);
    EXPECT_EQ(session.m_nRecvSize, 0);
    EXPECT_STREQ(session.GetIpString(), "10.1.2.3");
    EXPECT_EQ(session.m_nIpAddress, 0x0302010Au);
    EXPECT_EQ(session.m_nPort, 0x3930);
    // The copy takes the address text but neither the socket nor the active state, so two sessions
    // never hold one connection.
    k7NetworkSession copy(session);
    EXPECT_EQ(copy.GetIsActive(), 0);
    EXPECT_EQ(copy.m_Socket, K7_INVALID_SOCKET);
    EXPECT_STREQ(copy.GetIpString(), "10.1.2.3");
    EXPECT_EQ(session.OnDestroy(1), 1);
    EXPECT_EQ(session.GetIsActive(), 0);
    EXPECT_STREQ(session.GetIpString(), "");
}

TEST(ServerSession, DataEncriptRoundTrips) {
    std::mt19937 random(5);
    // All-zero and all-one words are included because a mix-up of the two halves or a lost carry
    // tends to show there; the fixed seed keeps the random pairs repeatable.
    std::vector<std::pair<uint32_t, uint32_t>> values = {{0, 0}, {0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}, {0x12345678, 0x9ABCDEF0}};
    for (int i = 0; i < 1000; ++i)
        values.push_back({static_cast<uint32_t>(random()), static_cast<uint32_t>(random())});
    k7NetworkSession session;
    for (auto [a, b] : values) {
        uint64_t scrambled = 0;
        session.DataEncript(a, b, &scrambled);
        // Preset to the complements, so a decode that left either output untouched would fail.
        uint32_t first = ~a, second = ~b;
        session.DataDecript(scrambled, &first, &second);
        ASSERT_EQ(first, a);
        ASSERT_EQ(second, b);
    }
    uint64_t one = 0, other = 0;
    session.DataEncript(0x12345678, 0x9ABCDEF0, &one);
    k7NetworkSession().DataEncript(0x12345678, 0x9ABCDEF0, &other);
    EXPECT_EQ(one, other);  // the same for every session
    // The scrambled value must differ from the two words simply joined, second word in the upper
    // half.
    EXPECT_NE(one, (uint64_t(0x9ABCDEF0) << 32) | 0x12345678u);
}

// A host sending from its own thread through a connected session: a scrambled frame with a size
// of 5 goes out as 9 bytes.
TEST(ServerSession, SendMessageWritesTheWholeFrame) {
    Server<> server(1);
    Client client(server.Port());
    // The client may be connected before the server has attached a session, so the send has to
    // wait for the count.
    ASSERT_TRUE(server.WaitForCount(1));
    k7NetworkPacket packet(9);
    packet.WriteData("hello", 5);
    packet.Encript(77);
    EXPECT_EQ(server.Session(0)->SendMessage(&packet), 1);
    std::string bytes = client.ReadExactly(9);
    ASSERT_EQ(bytes.size(), 9u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 5);
    // The size word is 0x8005, low byte first: the scrambled frame has the top bit set, and the 5
    // counts data alone, without the 4 header bytes.
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x80);
    EXPECT_EQ(std::string(bytes.data() + 2, 7), std::string(packet.GetPacketBuffer() + 2, 7));
}
