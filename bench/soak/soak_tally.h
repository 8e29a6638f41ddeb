// ClientTally: what the client process counts, one counter per event, merged over its threads
// and handed to the host process as one line ("tally name=value ...") plus one line per
// connection that the server closed without a notice ("unnoticed <id>") or without the reply to
// its goodbye ("goodbye-lost <id>").
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace soak {

enum Count {
    kConnects,         // connections opened by the clients (flood excluded)
    kRefused,          // closed before the welcome (pool full, server restarting)
    kWelcomed,
    kFrames,           // frames received and checked
    kBytes,            // their bytes
    kCrossedFrames,    // frames that carried another connection's id
    kCrossedBytes,
    kCorrupt,          // bad size word, check word or pattern
    kLostFrames,       // frames the server accepted that never arrived (gaps, short at a notice)
    kLostBytes,        // bytes of lost echoes (known sizes)
    kReordered,        // a sequence number that went backwards
    kAfterNotice,      // frames after a reply or kick notice
    kByeSent,
    kByeReplied,       // reply received before the close
    kByeReplyLost,     // close after a goodbye without the reply
    kKickNoticed,
    kHalfCloseChecked, // half-closed connections whose echoes all came before the end
    kHung,             // neither a welcome nor a close within --hang-ms (or after a goodbye)
    kOversizeClosed,
    kOversizeNotClosed,
    kStopReaderCut,    // non-reading clients the server disconnected
    kBurstFrames,
    kFloodConnects,
    kUnnoticed,        // welcomed connections closed by the server without a notice
    kLagged,           // resets and waits of a client that had left bytes unread for kClientLagMs
    kSilentConnects,   // connects that sent an over-long size word and then went silent
    kSilentHeld,       // of those, the ones the server had not closed within kSilentHoldMs
    kTlsHostileClosed, // TLS connects with garbage or a cut ClientHello that the server closed
    kTlsFinChecked,    // TLS connections ended by a FIN without close_notify whose echoes all came
    kTlsSilentServed,  // TLS connections silent after the handshake, welcomed once they spoke
    kTlsSilentCut,     // of those, closed by the server while still silent
    kTlsFloodClosed,   // TLS sessions sending key updates without data that the server closed
    kIdleClosed,       // idle clients the server ended within its idle time-out and the sweep's delay
    kIdleEarly,        // idle clients ended without a notice before the time-out ran out
    kIdleHeld,         // idle clients still open past the time-out and its margin
    kWsUpgradeAnswered,// hostile WebSocket upgrades answered 400, 404 or 426 as their offence asks (ws://)
    kWsOriginAnswered, // ... from another site's page, answered 403
    kWsFrameAnswered,  // hostile WebSocket frames answered with the close code their offence asks
    kWsUnanswered,     // hostile WebSocket players closed before an answer (a restart, a full pool)
    kWsWrongAnswer,    // hostile WebSocket players answered otherwise (a 101 for a bad upgrade...)
    kWsHostileServed,  // hostile WebSocket players whose hello a session answered
    kWsProtocolFault,  // WebSocket players that got bytes against the protocol from the server
    kWssWelcomed,      // WebSocket players over TLS welcomed
    kWsEarlyWelcomed,  // WebSocket players welcomed that sent their hello and first requests before the 101
    kWssUpgradeAnswered, // the three above, for the hostile players over wss://
    kWssOriginAnswered,
    kWssFrameAnswered,
    kCountCount
};

struct ClientTally {
    long counts[kCountCount] = {};
    std::vector<uint32_t> unnoticed;
    std::vector<uint32_t> goodbyeLost;  // ids of kByeReplyLost: the host may have refused the reply
    // One line per close or wait that a check may count as a fault: the client's kind, how the
    // connection ended (orderly or reset) and how long the client had taken no byte, so a report
    // tells a server fault from a client that a loaded machine kept from reading.
    std::vector<std::string> notes;

    void Add(Count c, long n = 1) { counts[c] += n; }
    long operator[](Count c) const { return counts[c]; }
    void Merge(const ClientTally& other);
    std::string Line() const;
    // Reads a "tally ..." line; false when it is not one.
    bool ReadLine(const std::string& line);
    static const char* Name(Count c);
};

}  // namespace soak
