// k7NetworkServerStatistics: what a running server has done, as one plain record.
//
// Filled by k7NetworkServerContext::GetStatistics at any moment while the server runs, from
// counters that the server's threads keep without locks; reading them stops no one. Counters
// (cumulative since the server started) and gauges (values now) are whole numbers; the busy
// shares are fractions from 0 to 1. The record can also be written as text in the Prometheus
// exposition format, for node_exporter's textfile collector or any scraper that reads a file.
//
// Ownership and threads: a plain value that the host owns; copy it freely. The writers only read it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "k7NetworkExport.h"

struct K7NET_API k7NetworkServerStatistics {
    static constexpr int kMaxWorkers = 64;  // workers listed one by one (the totals count all)

    // The figures of one worker thread.
    struct Worker {
        uint64_t completions = 0;  // completions the worker took from the port
        uint64_t busyNs = 0;       // time it spent not waiting for work, since it started
        double busyShare = 0;      // busy share over the interval the call was asked for
    };

    uint64_t serverId = 0;     // tells one server run from another (never reused in the process)
    int64_t sampledAtNs = 0;   // when the figures were read (monotonic clock, nanoseconds)
    int64_t uptimeNs = 0;      // since the server started

    int64_t sessions = 0;               // sessions holding a connection now
    int64_t peakSessions = 0;           // the most at once since the start
    uint64_t accepted = 0;              // connections the server took (one in its TLS handshake or
                                        // waiting for its PROXY header counts once it ends or gets a session)
    uint64_t refused = 0;               // of them, closed at once because no session was free
    // How the sessions' connections ended:
    uint64_t closedByPeer = 0;          // the peer closed or reset it
    uint64_t closedByHost = 0;          // the host disconnected it
    uint64_t closedBySlowPeer = 0;      // the peer took nothing for the stall limit (SetSendLimits)
    uint64_t closedByFramingError = 0;  // its bytes could not be framed
    uint64_t closedByIdle = 0;          // the peer sent no byte for the idle time-out (SetIdleTimeout)
    uint64_t framesReceived = 0;        // messages the sessions' parsers took
    uint64_t bytesReceived = 0;         // bytes the reads handed them
    uint64_t framesSent = 0;            // frames the sessions wrote (sent at once or queued)
    uint64_t bytesSent = 0;             // their bytes
    // Bytes waiting in the write queues of peers that read slower than the server writes:
    int64_t queuedBytes = 0;            // now
    int64_t peakQueuedBytes = 0;        // at the most
    uint64_t writesRefused = 0;         // writes refused: they would have gone beyond the queue bound

    int32_t workerCount = 0;  // the server's workers; the first kMaxWorkers are in workers
    Worker workers[kMaxWorkers];  // per worker, in the order of their slots

    // How connections of TLS listening addresses (SetTlsCertificate) ended beyond the above:
    uint64_t closedByTlsHandshakeFailure = 0;  // the handshake failed: not TLS, cut, a certificate refused
    uint64_t closedByTlsHandshakeTimeout = 0;  // the handshake was not done within the time-out
    uint64_t closedByTlsHandshakeLimit = 0;    // accepted while the handshakes under way were at the cap
    uint64_t closedByTlsBadRecord = 0;         // a record after the handshake failed its check
    uint64_t closedByTlsTruncation = 0;        // the peer ended without close_notify (its frames were delivered)
    uint64_t closedByTlsHandshakeEvicted = 0;  // at the cap, a silent handshake (or one of an address over
                                               // its share) gave its place to a newcomer
    uint64_t closedByTlsNoData = 0;            // the peer sent a run of records without data (key updates...)
    // How connections of listening addresses that expect a PROXY header (SetProxyProtocol) ended
    // before a session saw them (each is counted in accepted too):
    uint64_t closedByProxyHeaderMalformed = 0;  // no header, or a malformed, cut or over-long one
    uint64_t closedByProxyHeaderUntrusted = 0;  // it came from an address the list does not name
    uint64_t closedByProxyHeaderTimeout = 0;    // the header was not whole within its time-out
    uint64_t closedByProxyHeaderLimit = 0;      // accepted while the connections before their session were at the cap
    // How connections of WebSocket listening addresses (SetWebSocket) ended beyond the above
    // (those refused before a session saw them are counted in accepted too):
    uint64_t closedByWebSocketUpgradeRefused = 0;  // the upgrade request was refused (400, 404, 426)
    uint64_t closedByWebSocketOriginRefused = 0;   // the page's Origin is not one the address accepts (403)
    uint64_t closedByWebSocketUpgradeTimeout = 0;  // the upgrade request was not whole within its time-out
    uint64_t closedByWebSocketUpgradeLimit = 0;    // accepted while the upgrades under way were at the cap
    uint64_t closedByWebSocketFrameRefused = 0;    // a frame was refused: against the protocol, text, over the cap, a ping flood
    // Players over WebSocket (browsers), among the sessions above:
    int64_t webSocketSessions = 0;          // sessions holding a WebSocket connection now
    uint64_t webSocketSessionsStarted = 0;  // sessions that began on one since the start

    // Writes the figures as Prometheus text into buffer (always NUL-terminated when size > 0,
    // cut if too small); returns the length of the whole text, as snprintf does.
    int WritePrometheusText(char* buffer, size_t size) const;
    // Replaces the file at path with the Prometheus text at once: the text goes to a new file in
    // the same directory, which then takes the name, so a reader never sees half a file. 1 on
    // success, 0 on failure (the file, if any, is left as it was).
    int WritePrometheusFile(const char* path) const;
};
