// The WebSocket framer over arbitrary client bytes, fed in chunks of fuzz-chosen lengths at
// fuzz-chosen times, with the payload read and the owner's messages written between them.
// Properties: what is read is always a prefix of the data frames' payload (binary and
// continuation frames, unmasked, up to the first close), cut out by a plain reading of the
// frame headers, and all of it when the framer neither refused nor saw a close; payload waiting
// stays within its bound; the outgoing bytes are whole unmasked server frames: the owner's
// messages in order, pongs and at most one close, the last frame, with a refusal's status;
// OutgoingSize counts every byte; after the input ends nothing more is read.
#include <algorithm>
#include <string>
#include <vector>

#include "k7FuzzSupport.h"
#include "k7FuzzWebSocket.h"
#include "sys/net/k7sysWebSocketFramer.h"

namespace {

using k7fuzz::Check;
using k7sys::WebSocketFramer;

// The payload of the data frames, headers read without judging them, up to the first close
// frame; the last frame may be cut.
std::string DataPayload(const std::string& s) {
    std::string out;
    size_t at = 0;
    while (s.size() - at >= 2) {
        const auto b0 = static_cast<uint8_t>(s[at]), b1 = static_cast<uint8_t>(s[at + 1]);
        at += 2;
        const uint8_t opcode = b0 & 0x0F;
        uint64_t n = b1 & 0x7F;
        const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (s.size() - at < extra)
            break;
        if (extra) {
            n = 0;
            for (size_t i = 0; i < extra; ++i)
                n = n << 8 | static_cast<uint8_t>(s[at + i]);
            at += extra;
        }
        const bool masked = (b1 & 0x80) != 0;
        if (masked && s.size() - at < 4)
            break;
        const char* mask = masked ? &s[at] : nullptr;
        at += masked ? 4 : 0;
        if (opcode == 0x8)
            break;
        const size_t have = static_cast<size_t>(std::min<uint64_t>(n, s.size() - at));
        if (opcode == 0x0 || opcode == 0x2) {
            for (size_t i = 0; i < have; ++i)
                out += mask ? static_cast<char>(s[at + i] ^ mask[i % 4]) : s[at + i];
        }
        at += have;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    WebSocketFramer::Limits limits;
    limits.maxMessage = 4096;
    limits.maxFragments = 16;
    limits.pingsPerSecond = 8;
    WebSocketFramer framer(limits);
    k7fuzz::Chunker chunker(input, 2048);
    std::string fed, read, out;
    std::vector<std::string> written;
    int64_t nowMs = 0;
    while (input.remaining_bytes() > 0) {
        const std::string chunk = chunker.Next();
        const uint8_t action = input.ConsumeIntegral<uint8_t>();
        nowMs += action & 0x0F ? (action & 0x0F) * 100 : 0;
        if (!framer.InputEnded())
            fed += chunk;
        const size_t waitingBefore = framer.PayloadWaiting();
        const bool ended = framer.InputEnded();
        const bool ok = framer.Feed(chunk.data(), chunk.size(), nowMs);
        Check(ok == !framer.Failed(), "Feed says whether the framer failed");
        Check(!ended || framer.PayloadWaiting() == waitingBefore, "nothing is parsed after the input ended");
        Check(framer.PayloadWaiting() <= WebSocketFramer::kPayloadLimit + 4096, "payload waiting stays bounded");
        if (action & 0x10) {
            char buffer[1500];
            const size_t n = framer.ReadPayload(buffer, sizeof(buffer));
            read.append(buffer, n);
        }
        if (action & 0x20) {
            const std::string message(action >> 6, static_cast<char>('a' + written.size() % 26));
            if (framer.WriteMessage(message.data(), message.size()))
                written.push_back(message);
        }
        if (action == 0xFF)
            framer.Close(1000);
        const size_t counted = framer.OutgoingSize();
        Check(framer.TakeOutgoing(out) == counted, "OutgoingSize counts every byte queued");
    }
    char buffer[4096];
    while (size_t n = framer.ReadPayload(buffer, sizeof(buffer)))
        read.append(buffer, n);

    const std::string reference = DataPayload(fed);
    Check(reference.compare(0, read.size(), read) == 0 && read.size() <= reference.size(), "what is read is a prefix of the data payload");
    if (!framer.InputEnded())
        Check(read == reference, "all of the data payload is read while the input goes on");

    const std::vector<k7fuzz::ServerFrame> frames = k7fuzz::ServerFrames(out);
    std::vector<std::string> messages;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].opcode == 0x2)
            messages.push_back(frames[i].payload);
        if (frames[i].opcode == 0x8)
            Check(i + 1 == frames.size(), "a close is the last frame");
    }
    Check(messages == written, "the owner's messages go out in order, each once");
    Check(framer.CloseQueued() == (!frames.empty() && frames.back().opcode == 0x8), "a close was sent exactly when one is queued");
    if (framer.Failed()) {
        const uint16_t code = framer.CloseCode();
        Check(code == 1002 || code == 1003 || code == 1007 || code == 1008 || code == 1009 || code == 1000,
              "a refusal closes with its status");
    }
    return 0;
}
