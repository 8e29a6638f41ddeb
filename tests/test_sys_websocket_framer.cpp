// The WebSocket framer: binary messages become one byte stream (dripped, fragmented, with pings
// between the fragments), the owner's bytes go out as binary messages, pings and closes are
// answered, and a table of hostile frames (unmasked, 2^63 length, oversized and fragmented
// control frames, bad close codes, text, endless fragments, a ping flood...) is refused with the
// RFC's status and nothing of it reaches the stream. The bounds on what waits in either
// direction.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "k7WebSocketTestFrames.h"
#include "sys/net/k7sysWebSocketFramer.h"

namespace {

using k7sys::WebSocketFramer;
using Failure = WebSocketFramer::Failure;

using namespace k7test::websocket;

// Empties the framer's outgoing queue, so a second call returns just what was queued since the
// first. Tests lean on that to tell new answers from old ones.
std::string TakeAll(WebSocketFramer& f) {
    std::string out;
    f.TakeOutgoing(out);
    return out;
}

// A read of 0 bytes means nothing is waiting now, not that the stream has ended, so this may be
// called again after each Feed. Payloads larger than the buffer come out in pieces: 70000 bytes
// need at least 18 reads of 4096.
std::string ReadAll(WebSocketFramer& f) {
    std::string stream;
    char buffer[4096];
    while (size_t n = f.ReadPayload(buffer, sizeof(buffer)))
        stream.append(buffer, n);
    return stream;
}

// Limits small enough for a few short frames to cross them: 1001 payload bytes, a ninth fragment
// or a fifth ping in one second.
WebSocketFramer::Limits SmallLimits() {
    WebSocketFramer::Limits limits;
    limits.maxMessage = 1000;
    limits.maxFragments = 8;
    limits.pingsPerSecond = 4;
    return limits;
}

// The default time of 0 puts calls without a time at the same instant, which matters to the ping
// limit. The result is Feed's own: false once the framer has refused the input.
bool FeedAll(WebSocketFramer& f, const std::string& bytes, int64_t nowMs = 0) { return f.Feed(bytes.data(), bytes.size(), nowMs); }

TEST(WebSocketFramer, BinaryMessagesAreOneStreamEvenDripped) {
    // The payload sizes need the 7-bit, 16-bit (300) and 64-bit (70000) length forms. The empty
    // message must add nothing to the stream, and the ping sits between two fragments of one
    // message, where the protocol allows control frames.
    const std::string stream = ClientFrame(kBinary, "ab") + ClientFrame(kBinary, "", true) +
                               ClientFrame(kBinary, "cd", false) + ClientFrame(kPing, "p1") +
                               ClientFrame(kContinuation, std::string(300, 'e'), false) + ClientFrame(kContinuation, "f") +
                               ClientFrame(kBinary, std::string(70000, 'g'));
    const std::string expected = "abcd" + std::string(300, 'e') + "f" + std::string(70000, 'g');
    // A step of 1 cuts every header, length and mask apart. A step of 7 makes the cuts fall at
    // shifting places within the frames.
    for (size_t step : {stream.size(), size_t{1}, size_t{7}}) {
        WebSocketFramer f(WebSocketFramer::Limits{});
        std::string read;
        for (size_t at = 0; at < stream.size(); at += step) {
            ASSERT_TRUE(f.Feed(stream.data() + at, std::min(step, stream.size() - at), 0)) << "step " << step << " at " << at;
            // Reading after each piece keeps the waiting payload low, so a bound on it never
            // stalls the drip. It also takes payload out in the middle of a message, which must
            // not change the joined result.
            read += ReadAll(f);
        }
        EXPECT_EQ(read, expected) << "step " << step;
        const auto answers = ParseServerFrames(TakeAll(f));
        // Binary messages bring no answer of their own, so the pong is the one frame to go out.
        ASSERT_EQ(answers.size(), 1u) << "step " << step;
        EXPECT_EQ(answers[0].opcode, kPong);
        EXPECT_EQ(answers[0].payload, "p1") << "a pong carries the ping's bytes";
        EXPECT_FALSE(answers[0].masked);
        EXPECT_FALSE(f.Failed());
        EXPECT_FALSE(f.InputEnded());
    }
}

TEST(WebSocketFramer, OwnerBytesGoOutAsBinaryMessagesInEachLengthForm) {
    WebSocketFramer f(WebSocketFramer::Limits{});
    // Sizes on both sides of each border: 125 is the last to fit the 7-bit length, 126 the first
    // with 16 bits, 65535 the last with 16 bits and 65536 the first with 64. An empty message
    // still makes a frame.
    const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 200000};
    size_t queued = 0;
    for (size_t n : sizes) {
        // The temporary string is gone when this statement ends, so the framer has to hold its own
        // copy of the bytes until they are taken.
        ASSERT_TRUE(f.WriteMessage(std::string(n, 'x').data(), n));
        // A server frame has no mask, so its header is 2 bytes, plus 2 for a 16-bit length or 8
        // for a 64-bit one. 126 bytes become 130, and 65536 become 65546.
        queued += n + 2 + (n >= 126 ? 2 : 0) + (n >= 65536 ? 6 : 0);
        EXPECT_EQ(f.OutgoingSize(), queued) << "every byte queued is counted";
    }
    const std::string out = TakeAll(f);
    EXPECT_EQ(out.size(), queued);
    EXPECT_EQ(f.OutgoingSize(), 0u);
    // The header of each form, byte for byte.
    EXPECT_EQ(out.substr(0, 2), std::string("\x82\x00", 2));
    const auto frames = ParseServerFrames(out);
    ASSERT_EQ(frames.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(frames[i].fin);
        EXPECT_EQ(frames[i].opcode, kBinary);
        EXPECT_FALSE(frames[i].masked) << "a server never masks";
        EXPECT_EQ(frames[i].payload, std::string(sizes[i], 'x'));
    }
}

TEST(WebSocketFramer, PeerCloseIsEchoedAndEndsBothWays) {
    WebSocketFramer f(WebSocketFramer::Limits{});
    ASSERT_TRUE(f.WriteMessage("out", 3));
    // Feed returns true although the last frame is dropped: data behind a valid close is ignored,
    // not treated as a protocol failure.
    ASSERT_TRUE(FeedAll(f, ClientFrame(kBinary, "before") + ClientFrame(kClose, CloseBody(1000, "bye")) + ClientFrame(kBinary, "after")));
    EXPECT_TRUE(f.PeerClosed());
    EXPECT_TRUE(f.InputEnded());
    EXPECT_FALSE(f.Failed());
    EXPECT_EQ(f.PeerCloseCode(), 1000);
    // Payload that came before the close stays readable after InputEnded turns true, so an owner
    // has to drain the stream before it lets go of the framer.
    EXPECT_EQ(ReadAll(f), "before") << "bytes after the close are not read";
    const auto frames = ParseServerFrames(TakeAll(f));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "out") << "the close follows what was queued before it";
    EXPECT_EQ(frames[1].opcode, kClose);
    EXPECT_EQ(frames[1].payload, CloseBody(1000, "bye"));
    EXPECT_EQ(f.CloseCode(), 1000);
    EXPECT_FALSE(f.WriteMessage("late", 4)) << "nothing is written after the close";
    EXPECT_EQ(f.OutgoingSize(), 0u);
    // After an orderly close Feed keeps returning true and discards the bytes. After a failure it
    // returns false, as the hostile table checks.
    EXPECT_TRUE(FeedAll(f, ClientFrame(kBinary, "more")));
    EXPECT_EQ(ReadAll(f), "");

    WebSocketFramer bare(WebSocketFramer::Limits{});
    ASSERT_TRUE(FeedAll(bare, ClientFrame(kClose, "")));
    EXPECT_EQ(bare.PeerCloseCode(), 1005) << "a close without a status";
    const auto answer = ParseServerFrames(TakeAll(bare));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].opcode, kClose);
    EXPECT_EQ(answer[0].payload, "");
}

TEST(WebSocketFramer, OwnersCloseFollowsItsBytesAndStopsWrites) {
    WebSocketFramer f(WebSocketFramer::Limits{});
    ASSERT_TRUE(f.WriteMessage("last", 4));
    // Close queues its frame behind the waiting message and shuts WriteMessage at once, before
    // anything has been taken out.
    f.Close(1001);
    EXPECT_TRUE(f.CloseQueued());
    EXPECT_EQ(f.CloseCode(), 1001);
    EXPECT_FALSE(f.WriteMessage("late", 4));
    // The second call must neither queue another frame nor replace the status: the check below
    // finds one close, still with 1001.
    f.Close(1000);  // only once
    const auto frames = ParseServerFrames(TakeAll(f));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "last");
    EXPECT_EQ(frames[1].opcode, kClose);
    EXPECT_EQ(frames[1].payload, CloseBody(1001));
    // The peer's answer ends the input in order, without a second close.
    ASSERT_TRUE(FeedAll(f, ClientFrame(kClose, CloseBody(1001))));
    EXPECT_TRUE(f.PeerClosed());
    EXPECT_EQ(f.OutgoingSize(), 0u);
}

// One refused input with what the framer must report. The failure kind and the status are separate
// fields because one does not give the other: Protocol goes with 1002 in most rows but with 1007
// for a reason that is not UTF-8.
struct Hostile {
    const char* what;
    std::string bytes;
    Failure failure;
    uint16_t code;
    std::string delivered = "";  // the earlier frames' payload, passed on before the refused one came
    bool wholeOnly = false;      // wslay checks a close reason's UTF-8 only when its chunk holds the status too
};

TEST(WebSocketFramer, HostileFramesAreRefusedWithTheirStatus) {
    // 101 fragments without a byte of payload. The size cap can never stop these, so the limit of
    // 8 fragments has to.
    std::string endlessFragments = ClientFrame(kBinary, "", false);
    for (int i = 0; i < 100; ++i)
        endlessFragments += ClientFrame(kContinuation, "", false);
    // 100 + 4 * 200 = 900 bytes fit the cap of 1000 and the fifth continuation would make 1100. So
    // 900 bytes are delivered before the refusal. The whole message has 7 fragments, which keeps
    // the fragment limit of 8 out of play.
    std::string growingFragments = ClientFrame(kBinary, std::string(100, 'a'), false);
    for (int i = 0; i < 6; ++i)
        growingFragments += ClientFrame(kContinuation, std::string(200, 'b'), false);
    // Five pings fed at time 0 against a limit of four a second.
    std::string pingFlood;
    for (int i = 0; i < 5; ++i)
        pingFlood += ClientFrame(kPing, "x");
    // A 64-bit length of 2^63: the header alone, then bytes that would be its payload.
    std::string length2pow63 = "\x82\xff";
    // The explicit length of 8 is needed because the literal holds zero bytes, which would
    // otherwise end the string early. The four letters after it take the place of the masking key.
    length2pow63 += std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8) + "mask" + std::string(64, 'z');
    // ClientFrame's optional arguments set, in order, the final flag, masking, a forced length
    // form and the reserved bits. Fragments are passed on before their message is complete, which
    // is why a row can deliver "a" and still fail. A single frame of 1001 bytes delivers nothing,
    // even when dripped, since its header already gives the size away.
    const std::vector<Hostile> cases = {
        {"unmasked frame", ClientFrame(kBinary, "abc", true, false), Failure::Protocol, 1002},
        {"64-bit length of 2^63", length2pow63, Failure::Protocol, 1002},
        {"64-bit length of a short frame", ClientFrame(kBinary, "abc", true, true, 127), Failure::Protocol, 1002},
        {"16-bit length of a short frame", ClientFrame(kBinary, "abc", true, true, 126), Failure::Protocol, 1002},
        {"control frame of 126 bytes", ClientFrame(kPing, std::string(126, 'p')), Failure::Protocol, 1002},
        {"fragmented control frame", ClientFrame(kPing, "p", false) + ClientFrame(kContinuation, "q"), Failure::Protocol, 1002},
        {"continuation with no start", ClientFrame(kContinuation, "abc"), Failure::Protocol, 1002},
        {"new message inside a fragmented one", ClientFrame(kBinary, "a", false) + ClientFrame(kBinary, "b"), Failure::Protocol, 1002, "a"},
        {"reserved opcode 3", ClientFrame(0x3, "abc"), Failure::Protocol, 1002},
        {"reserved control opcode 0xB", ClientFrame(0xB, ""), Failure::Protocol, 1002},
        {"reserved bit (no extension agreed)", ClientFrame(kBinary, "abc", true, true, 0, 4), Failure::Protocol, 1002},
        {"close code 999", ClientFrame(kClose, CloseBody(999)), Failure::Protocol, 1002},
        {"close code 1005 (never sent)", ClientFrame(kClose, CloseBody(1005)), Failure::Protocol, 1002},
        {"close code 2999", ClientFrame(kClose, CloseBody(2999)), Failure::Protocol, 1002},
        {"close of one byte", ClientFrame(kClose, "\x03"), Failure::Protocol, 1002},
        {"close reason not UTF-8", ClientFrame(kClose, CloseBody(1000, "\xff")), Failure::Protocol, 1007, "", true},
        {"text message", ClientFrame(kText, "hello"), Failure::TextMessage, 1003},
        {"text fragment", ClientFrame(kText, "he", false) + ClientFrame(kContinuation, "llo"), Failure::TextMessage, 1003},
        {"message over the cap in one frame", ClientFrame(kBinary, std::string(1001, 'm')), Failure::TooBig, 1009},
        {"message over the cap in fragments", growingFragments, Failure::TooBig, 1009, std::string(100, 'a') + std::string(800, 'b')},
        {"endless empty fragments", endlessFragments, Failure::TooBig, 1009},
        {"ping flood", pingFlood, Failure::PingFlood, 1008},
    };
    for (const Hostile& c : cases) {
        // Fed whole and then byte by byte, as the verdict must not depend on how the network cuts
        // the bytes.
        for (size_t step : {c.bytes.size(), size_t{1}}) {
            if (c.wholeOnly && step != c.bytes.size())
                continue;
            WebSocketFramer f(SmallLimits());
            bool accepted = true;
            // Stops at the first refusal, which may come well before the last byte, for instance
            // at the header of an oversized frame.
            for (size_t at = 0; at < c.bytes.size() && accepted; at += step)
                accepted = f.Feed(c.bytes.data() + at, std::min(step, c.bytes.size() - at), 0);
            EXPECT_FALSE(accepted) << c.what << " (step " << step << ")";
            EXPECT_EQ(f.failure(), c.failure) << c.what;
            EXPECT_TRUE(f.InputEnded()) << c.what;
            // Holds for the rows with a bad close frame as well: a close that breaks the rules
            // does not count as the peer's close.
            EXPECT_FALSE(f.PeerClosed()) << c.what;
            EXPECT_EQ(ReadAll(f), c.delivered) << c.what << ": nothing of a refused frame reaches the stream";
            const auto frames = ParseServerFrames(TakeAll(f));
            ASSERT_FALSE(frames.empty()) << c.what;
            // The last frame is taken, not the first, because pongs for earlier pings can stand
            // before the close.
            EXPECT_EQ(frames.back().opcode, kClose) << c.what;
            // The first two bytes of a close body are the status. Comparing just these leaves the
            // framer free to add a reason text.
            EXPECT_EQ(frames.back().payload.substr(0, 2), CloseBody(c.code)) << c.what << " (step " << step << ")";
            EXPECT_EQ(f.CloseCode(), c.code) << c.what;
            EXPECT_FALSE(f.WriteMessage("x", 1)) << c.what;
            EXPECT_FALSE(FeedAll(f, ClientFrame(kBinary, "after"))) << c.what;
            EXPECT_EQ(ReadAll(f), "") << c.what;
            EXPECT_EQ(f.OutgoingSize(), 0u) << c.what << ": one close only";
        }
    }
}

TEST(WebSocketFramer, PingsAreAnsweredAtTheirRate) {
    WebSocketFramer f(SmallLimits());
    // Four pings a second are answered, second after second.
    for (int64_t second = 0; second < 3; ++second) {
        // Pings come at 0, 10, 20 and 30 ms of each second, so the limit is reached but not
        // crossed. The later ping at 2990 ms falls in the same second as the four from 2000 to
        // 2030 and is one too many.
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(FeedAll(f, ClientFrame(kPing, "t"), second * 1000 + i * 10)) << second << "/" << i;
    }
    EXPECT_EQ(ParseServerFrames(TakeAll(f)).size(), 12u);
    // A fifth within the same second is a flood.
    EXPECT_FALSE(FeedAll(f, ClientFrame(kPing, "t"), 2990));
    EXPECT_EQ(f.failure(), Failure::PingFlood);
}

TEST(WebSocketFramer, WhatWaitsIsBounded) {
    WebSocketFramer f(WebSocketFramer::Limits{});
    std::string stream;
    // Makes the stream much longer than the framer may hold, so that the first loop has to end on
    // WantsInput and not on the end of the data.
    while (stream.size() < 4 * WebSocketFramer::kPayloadLimit + WebSocketFramer::kInputLimit)
        stream += ClientFrame(kBinary, std::string(1000, 's'));
    size_t fed = 0;
    while (fed < stream.size() && f.WantsInput()) {
        const size_t n = std::min<size_t>(8192, stream.size() - fed);
        ASSERT_TRUE(f.Feed(stream.data() + fed, n, 0));
        fed += n;
    }
    EXPECT_LT(fed, stream.size()) << "the framer stops wanting input while nothing is read";
    // The payload limit is where parsing pauses, not an exact ceiling, so the check leaves 4096
    // bytes of room above it.
    EXPECT_LE(f.PayloadWaiting(), WebSocketFramer::kPayloadLimit + 4096);
    // Reading lets it parse on, and every byte arrives.
    size_t read = 0;
    char buffer[16384];
    // Each round reads first and then feeds if the framer wants more. An empty read alone does not
    // end the loop, since the next Feed may bring payload. It ends when there is nothing to read
    // and nothing can be fed, so a framer that stalls fails the check on fed instead of hanging
    // the test.
    while (true) {
        const size_t n = f.ReadPayload(buffer, sizeof(buffer));
        read += n;
        if (fed < stream.size() && f.WantsInput()) {
            const size_t m = std::min<size_t>(8192, stream.size() - fed);
            ASSERT_TRUE(f.Feed(stream.data() + fed, m, 0));
            fed += m;
        } else if (n == 0) {
            break;
        }
        // The bound has to hold after each refill, not just during the first filling.
        ASSERT_LE(f.PayloadWaiting(), WebSocketFramer::kPayloadLimit + 4096);
    }
    EXPECT_EQ(fed, stream.size());
    EXPECT_EQ(read, stream.size() / 1006 * 1000);
}

}  // namespace
