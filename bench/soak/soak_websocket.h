// The soak's WebSocket players' side of the protocol (RFC 6455), as a browser speaks it: the
// upgrade request (right or wrong in one way), the session's bytes wrapped into masked binary
// messages cut at random places, and a reader of what the server sends (its HTTP answer, then
// its frames).
//
// One connection, one thread; Reset starts a new connection.
#pragma once
#include <cstdint>
#include <random>
#include <string>

namespace soak {

// What the soak host's WebSocket listener answers, and the page the players come from.
constexpr const char* kWebSocketPath = "/play";
constexpr const char* kWebSocketOrigin = "http://soak.test";

// A hostile player's one offence, picked at each connect.
enum class WsOffence {
    BadKey,          // a Sec-WebSocket-Key that is no 16-byte nonce: 400
    BadVersion,      // Sec-WebSocket-Version 8: 426
    BadOrigin,       // another site's page: 403
    BadPath,         // a path the listener does not answer: 404
    Unmasked,        // a hello in an unmasked frame: close 1002
    Text,            // a hello in a text message: close 1003
    LongControl,     // a ping of 126 bytes: close 1002
    EndlessFragments,// a message whose fragments never end: close 1009
    StopRead,        // a good player that never reads: the slow-peer cut-off
    Count
};

const char* OffenceName(WsOffence offence);
// The HTTP status a refused upgrade is answered with, or the close code a refused frame gets;
// 0 for StopRead.
int ExpectedAnswer(WsOffence offence);
bool RefusedAtUpgrade(WsOffence offence);

class WebSocketPlayer {
public:
    // What the server's bytes so far brought.
    struct Read {
        std::string payload;   // of binary messages: the session's byte stream
        std::string toSend;    // pongs to the server's pings, to be sent as they are
        bool upgraded = false; // the 101 came (now)
    };

    void Reset(std::mt19937& rng);
    // The upgrade request, with offence when it is one of the upgrade's.
    std::string Upgrade(WsOffence offence = WsOffence::Count) const;
    // The session's bytes as masked binary messages: one, or cut into several, some fragmented.
    std::string Wrap(const std::string& bytes, std::mt19937& rng) const;
    // A frame as the offence sends it, the hello inside (not for the upgrade's offences).
    std::string Offending(WsOffence offence, const std::string& hello, std::mt19937& rng) const;
    // An empty continuation: EndlessFragments sends them until it is closed.
    std::string Continuation(std::mt19937& rng) const;
    // Takes the server's bytes. False when they break the protocol (noted in Fault()).
    bool Feed(const char* bytes, size_t n, std::mt19937& rng, Read& out);

    bool Upgraded() const { return m_bUpgraded; }
    int HttpStatus() const { return m_nHttpStatus; }  // 0 until the answer's status line came
    int CloseCode() const { return m_nCloseCode; }    // -1 until a close frame came, 0 with no code
    const std::string& Fault() const { return m_Fault; }

private:
    bool ReadHead(Read& out);
    bool ReadFrames(Read& out, std::mt19937& rng);

    std::string m_Key;
    std::string m_Held;  // the server's bytes not yet used
    bool m_bUpgraded = false;
    int m_nHttpStatus = 0;
    int m_nCloseCode = -1;
    std::string m_Fault;
};

}  // namespace soak
