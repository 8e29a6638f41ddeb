/*
 * Plays the client's half of a WebSocket connection purely on strings: it opens no socket, so the
 * caller carries bytes both ways. Reset draws the key that Upgrade sends and that ReadHead later
 * checks the answer against, so it comes before both. Outgoing bytes pass through Message or
 * straight into ClientFrame, which does all the framing. Incoming bytes gather in m_Held, from
 * which Feed takes first the HTTP head and then whole frames, leaving an incomplete tail for the
 * next call.
 */
#include "soak_websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

namespace soak {
namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr size_t kMaxHead = 8192;

std::string Base64(const unsigned char* bytes, size_t n) {
    // Four characters per started group of three bytes: a 16-byte nonce gives 24, a 20-byte digest
    // 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string text(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(n));
    return text;
}

// The Sec-WebSocket-Accept the server owes a key: base64 of SHA-1 over the key and the RFC's GUID.
std::string AcceptFor(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return Base64(digest, sizeof(digest));
}

std::string ClientFrame(uint8_t opcode, const std::string& payload, bool fin, bool masked, std::mt19937& rng) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char maskBit = masked ? '\x80' : '\0';
    const size_t n = payload.size();
    // The length takes the shortest of three forms. 125 fits in the second byte; 300 is sent as
    // 126, then 0x01 0x2C; from 65536 on, 127 is followed by eight bytes, highest first.
    if (n < 126) {
        f += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n < 65536) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    if (!masked)
        return f + payload;
    const uint32_t word = static_cast<uint32_t>(rng());
    const char mask[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                          static_cast<char>(word >> 24)};
    f.append(mask, 4);
    // The mask index starts at 0 in every frame, so each fragment is masked on its own with its
    // own word.
    for (size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// One message of the session's bytes: a single frame, or two or three fragments.
std::string Message(const std::string& bytes, std::mt19937& rng) {
    if (bytes.size() < 2 || rng() % 4 != 0)
        return ClientFrame(kBinary, bytes, true, true, rng);
    // cut1 lies in 1..size-1 and cut2 in cut1..size-1, so no fragment is empty. Of 10 bytes, cuts
    // 3 and 8 give fragments of 3, 5 and 2; cuts 3 and 3 give just 3 and 7.
    const size_t cut1 = 1 + rng() % (bytes.size() - 1);
    const size_t cut2 = cut1 + rng() % (bytes.size() - cut1);
    std::string m = ClientFrame(kBinary, bytes.substr(0, cut1), false, true, rng);
    if (cut2 > cut1)
        m += ClientFrame(kContinuation, bytes.substr(cut1, cut2 - cut1), false, true, rng);
    return m + ClientFrame(kContinuation, bytes.substr(cut2), true, true, rng);
}

}  // namespace

const char* OffenceName(WsOffence offence) {
    // Indexed by the enum's value, as are the answers below, so both tables must follow the order
    // of WsOffence. Count has no entry in either.
    static const char* const names[] = {"bad key", "bad version", "bad origin", "bad path", "unmasked frame",
                                        "text message", "control frame of 126 bytes", "endless fragments",
                                        "stops reading"};
    return names[static_cast<int>(offence)];
}

int ExpectedAnswer(WsOffence offence) {
    static const int answers[] = {400, 426, 403, 404, 1002, 1003, 1002, 1009, 0};
    return answers[static_cast<int>(offence)];
}

// Relies on the four upgrade offences standing first in the enum, with BadPath the last of them.
bool RefusedAtUpgrade(WsOffence offence) { return offence <= WsOffence::BadPath; }

void WebSocketPlayer::Reset(std::mt19937& rng) {
    unsigned char nonce[16];
    for (unsigned char& b : nonce)
        b = static_cast<unsigned char>(rng());
    m_Key = Base64(nonce, sizeof(nonce));
    m_Held.clear();
    m_bUpgraded = false;
    m_nHttpStatus = 0;
    m_nCloseCode = -1;
    m_Fault.clear();
}

// Count, the default, matches none of the comparisons and so yields the correct request.
std::string WebSocketPlayer::Upgrade(WsOffence offence) const {
    const bool badPath = offence == WsOffence::BadPath;
    return std::string("GET ") + (badPath ? "/admin" : kWebSocketPath) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           (offence == WsOffence::BadKey ? "c2hvcnQ=" : m_Key) +
           "\r\nSec-WebSocket-Version: " + (offence == WsOffence::BadVersion ? "8" : "13") +
           "\r\nOrigin: " + (offence == WsOffence::BadOrigin ? "http://another.test" : kWebSocketOrigin) + "\r\n\r\n";
}

std::string WebSocketPlayer::Wrap(const std::string& bytes, std::mt19937& rng) const {
    std::string out;
    // take is at least 1 and at most left, so the loop ends exactly at the last byte; empty input
    // yields no message at all.
    for (size_t at = 0; at < bytes.size();) {
        const size_t left = bytes.size() - at;
        const size_t take = rng() % 2 == 0 ? left : 1 + rng() % left;  // whole, or cut anywhere
        out += Message(bytes.substr(at, take), rng);
        at += take;
    }
    return out;
}

std::string WebSocketPlayer::Offending(WsOffence offence, const std::string& hello, std::mt19937& rng) const {
    switch (offence) {
    case WsOffence::Unmasked:
        return ClientFrame(kBinary, hello, true, false, rng);
    case WsOffence::Text:
        return ClientFrame(kText, hello, true, true, rng);
    case WsOffence::LongControl:
        // Pads the hello up to 126 bytes, one more than a control frame may carry: a hello of 100
        // gets 26 fillers, one of 126 or more gets none.
        return ClientFrame(kPing, hello + std::string(126 - std::min<size_t>(hello.size(), 126), 'p'), true, true, rng);
    case WsOffence::EndlessFragments:
        // Opens a message without the final bit and leaves the hello out; the frames from
        // Continuation then extend it.
        return ClientFrame(kBinary, "", false, true, rng);
    default:
        return "";
    }
}

std::string WebSocketPlayer::Continuation(std::mt19937& rng) const { return ClientFrame(kContinuation, "", false, true, rng); }

bool WebSocketPlayer::Feed(const char* bytes, size_t n, std::mt19937& rng, Read& out) {
    m_Held.append(bytes, n);
    if (!m_bUpgraded && !ReadHead(out))
        return false;
    // Frames that arrived in the same read as the 101 are parsed in this very call. A refused
    // upgrade stops here without a fault.
    return !m_bUpgraded || ReadFrames(out, rng);
}

// The answer's head: "HTTP/1.1 101" with the key's accept value, or a refusal's status.
bool WebSocketPlayer::ReadHead(Read& out) {
    const size_t end = m_Held.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (m_Held.size() > kMaxHead)
            m_Fault = "an answer head over 8 KiB";
        return m_Fault.empty();
    }
    // Keeps the last header's line end, so that the accept search below, which wants a line end on
    // both sides, also finds it as the last header.
    const std::string head = m_Held.substr(0, end + 2);
    m_Held.erase(0, end + 4);
    // Nine characters of prefix and three of status make 12, so atoi below has a full code to read
    // from offset 9.
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) {
        m_Fault = "an answer that is no HTTP/1.1 status line";
        return false;
    }
    m_nHttpStatus = std::atoi(head.c_str() + 9);
    if (m_nHttpStatus != 101)
        return true;  // a refusal: the close follows
    if (head.find("\r\nSec-WebSocket-Accept: " + AcceptFor(m_Key) + "\r\n") == std::string::npos) {
        m_Fault = "a 101 without the key's Sec-WebSocket-Accept";
        return false;
    }
    m_bUpgraded = out.upgraded = true;
    return true;
}

bool WebSocketPlayer::ReadFrames(Read& out, std::mt19937& rng) {
    // at only moves past complete frames. A frame cut off anywhere is left whole in m_Held and
    // parsed again from its first byte on the next call.
    size_t at = 0;
    while (m_Held.size() - at >= 2) {
        const auto b0 = static_cast<uint8_t>(m_Held[at]), b1 = static_cast<uint8_t>(m_Held[at + 1]);
        uint64_t length = b1 & 0x7F;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (m_Held.size() - at < 2 + extra)
            break;
        if (extra) {
            length = 0;
            for (size_t i = 0; i < extra; ++i)
                length = length << 8 | static_cast<uint8_t>(m_Held[at + 2 + i]);
        }
        // Checked before waiting for the payload, so a bad header is reported as soon as its
        // length field is in.
        if ((b1 & 0x80) || (b0 & 0x70)) {
            m_Fault = "a masked frame or reserved bits from the server";
            return false;
        }
        // Compared in 64 bits; past this point length is no more than what is held, so the casts
        // to size_t lose nothing.
        if (m_Held.size() - at - 2 - extra < length)
            break;
        const std::string payload = m_Held.substr(at + 2 + extra, static_cast<size_t>(length));
        at += 2 + extra + static_cast<size_t>(length);
        switch (b0 & 0x0F) {
        case kBinary:
        // The final bit is not looked at: fragments and messages are simply joined, since the
        // payload is one byte stream.
        case kContinuation:
            out.payload += payload;
            break;
        case kPing:
            out.toSend += ClientFrame(kPong, payload, true, true, rng);
            break;
        case kPong:
            break;
        case kClose:
            // The code is sent high byte first: 0x03 0xEA is 3 * 256 + 234 = 1002. The casts keep
            // a byte such as 0xEA from turning negative where char is signed.
            m_nCloseCode = payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1])) : 0;
            break;
        default:
            m_Fault = "a text message or unknown opcode from the server";
            return false;
        }
    }
    m_Held.erase(0, at);
    return true;
}

}  // namespace soak
