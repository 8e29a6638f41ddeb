/*
 * Renders one set of server counters as Prometheus text, into a caller's buffer or a file.
 * WritePrometheusText sends each metric through a TextOut, which writes what fits and keeps
 * counting past the end. WritePrometheusFile relies on that count: a first pass without a buffer
 * measures the text, a second fills an allocation of that size. The helpers print a family's HELP
 * and TYPE lines before its samples, as the text format expects.
 */
#include "k7Network/k7NetworkServerStatistics.h"

#include <cstdarg>
#include <cstdio>

#include "k7Base/k7mem.h"
#include "sys/os/k7sysFile.h"

namespace {

// Text appended into a caller's buffer, cut at its end; counts the whole length all the same.
class TextOut {
public:
    // A null buffer counts as size 0, so later appends only measure.
    TextOut(char* buffer, size_t size) : m_pBuffer(buffer), m_nSize(buffer ? size : 0) {
        if (m_nSize > 0)
            m_pBuffer[0] = 0;
    }

    // The format is argument 2 because the implicit object pointer is argument 1.
    __attribute__((format(printf, 2, 3))) void Append(const char* format, ...) {
        // Once the text has reached the end, vsnprintf gets a null pointer with room 0, which it
        // accepts: it writes nothing and still returns the full length. With size 10, appending 6
        // and then 6 characters stores 9 and a terminator, while m_nLength becomes 12.
        char* at = m_nLength < m_nSize ? m_pBuffer + m_nLength : nullptr;
        size_t room = at ? m_nSize - m_nLength : 0;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(at, room, format, args);
        va_end(args);
        // A negative result is a formatting error and must not be added: cast to size_t it would
        // wreck the count.
        if (n > 0)
            m_nLength += static_cast<size_t>(n);
    }
    // The terminator is not counted, so the text is complete only when this is below the buffer
    // size.
    int Length() const { return static_cast<int>(m_nLength); }

private:
    char* m_pBuffer;
    size_t m_nSize;
    size_t m_nLength = 0;
};

void Family(TextOut& out, const char* name, const char* type, const char* help) {
    out.Append("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void Whole(TextOut& out, const char* name, const char* type, const char* help, long long value) {
    Family(out, name, type, help);
    out.Append("%s %lld\n", name, value);
}

// All causes share one metric name and differ in the reason label, so the header is printed once
// and the samples can be summed. A cause with a count of zero is still listed.
void ClosedByReason(TextOut& out, const k7NetworkServerStatistics& s) {
    const char* name = "k7_sessions_closed_total";
    Family(out, name, "counter", "Session connections that ended, by what ended them.");
    const struct {
        const char* reason;
        uint64_t value;
    } reasons[] = {{"peer", s.closedByPeer},
                   {"host", s.closedByHost},
                   {"slow_peer", s.closedBySlowPeer},
                   {"framing_error", s.closedByFramingError},
                   {"idle", s.closedByIdle},
                   {"tls_handshake_failed", s.closedByTlsHandshakeFailure},
                   {"tls_handshake_timed_out", s.closedByTlsHandshakeTimeout},
                   {"tls_handshake_limit", s.closedByTlsHandshakeLimit},
                   {"tls_bad_record", s.closedByTlsBadRecord},
                   {"tls_truncated", s.closedByTlsTruncation},
                   {"tls_handshake_evicted", s.closedByTlsHandshakeEvicted},
                   {"tls_no_data", s.closedByTlsNoData},
                   {"proxy_header_malformed", s.closedByProxyHeaderMalformed},
                   {"proxy_header_untrusted", s.closedByProxyHeaderUntrusted},
                   {"proxy_header_timed_out", s.closedByProxyHeaderTimeout},
                   {"proxy_header_limit", s.closedByProxyHeaderLimit},
                   {"websocket_upgrade_refused", s.closedByWebSocketUpgradeRefused},
                   {"websocket_origin_refused", s.closedByWebSocketOriginRefused},
                   {"websocket_upgrade_timed_out", s.closedByWebSocketUpgradeTimeout},
                   {"websocket_upgrade_limit", s.closedByWebSocketUpgradeLimit},
                   {"websocket_frame_refused", s.closedByWebSocketFrameRefused}};
    for (const auto& r : reasons)
        out.Append("%s{reason=\"%s\"} %llu\n", name, r.reason, static_cast<unsigned long long>(r.value));
}

void PerWorker(TextOut& out, const k7NetworkServerStatistics& s) {
    // Caps the index into workers at kMaxWorkers; k7_workers still reports the uncapped
    // workerCount.
    const int listed = s.workerCount < k7NetworkServerStatistics::kMaxWorkers ? s.workerCount
                                                                               : k7NetworkServerStatistics::kMaxWorkers;
    // The format wants the samples of one metric kept together, hence a loop per metric instead of
    // one loop per worker. With no workers only the headers appear.
    Family(out, "k7_worker_completions_total", "counter", "Completions each worker took from the completion port.");
    for (int i = 0; i < listed; ++i)
        out.Append("k7_worker_completions_total{worker=\"%d\"} %llu\n", i,
                   static_cast<unsigned long long>(s.workers[i].completions));
    Family(out, "k7_worker_busy_seconds_total", "counter", "Time each worker spent not waiting for work.");
    // Nanoseconds become seconds in floating point: 1234567 prints as 0.001235.
    for (int i = 0; i < listed; ++i)
        out.Append("k7_worker_busy_seconds_total{worker=\"%d\"} %.6f\n", i, s.workers[i].busyNs / 1e9);
    Family(out, "k7_worker_busy_ratio", "gauge", "Share of the last interval each worker spent not waiting for work.");
    for (int i = 0; i < listed; ++i)
        out.Append("k7_worker_busy_ratio{worker=\"%d\"} %.4f\n", i, s.workers[i].busyShare);
}

}  // namespace

// Returns the length of the whole text even when the buffer was too small, as snprintf does; a
// result of size or more means the text was cut.
int k7NetworkServerStatistics::WritePrometheusText(char* buffer, size_t size) const {
    TextOut out(buffer, size);
    Family(out, "k7_uptime_seconds", "gauge", "Time since the server started.");
    out.Append("k7_uptime_seconds %.3f\n", uptimeNs / 1e9);
    Whole(out, "k7_sessions", "gauge", "Sessions holding a connection now.", sessions);
    Whole(out, "k7_sessions_peak", "gauge", "Most sessions holding a connection at once.", peakSessions);
    Whole(out, "k7_websocket_sessions", "gauge", "Sessions holding a WebSocket connection (a browser player) now.",
          webSocketSessions);
    Whole(out, "k7_websocket_sessions_started_total", "counter", "Sessions that began on a WebSocket connection.",
          static_cast<long long>(webSocketSessionsStarted));
    Whole(out, "k7_connections_accepted_total", "counter", "Connections the acceptor took.",
          static_cast<long long>(accepted));
    Whole(out, "k7_connections_refused_total", "counter", "Connections closed at once because no session was free.",
          static_cast<long long>(refused));
    ClosedByReason(out, *this);
    Whole(out, "k7_frames_received_total", "counter", "Messages the sessions' parsers took.",
          static_cast<long long>(framesReceived));
    Whole(out, "k7_received_bytes_total", "counter", "Bytes the reads handed to the sessions.",
          static_cast<long long>(bytesReceived));
    Whole(out, "k7_frames_sent_total", "counter", "Frames the sessions wrote.", static_cast<long long>(framesSent));
    Whole(out, "k7_sent_bytes_total", "counter", "Bytes of the frames the sessions wrote.",
          static_cast<long long>(bytesSent));
    Whole(out, "k7_send_queue_bytes", "gauge", "Bytes waiting for peers that read slower than the server writes.",
          queuedBytes);
    Whole(out, "k7_send_queue_peak_bytes", "gauge", "Most bytes waiting for slow peers at once.", peakQueuedBytes);
    Whole(out, "k7_writes_refused_total", "counter", "Writes refused because the peer's queue was full.",
          static_cast<long long>(writesRefused));
    Whole(out, "k7_workers", "gauge", "Worker threads of the server.", workerCount);
    PerWorker(out, *this);
    return out.Length();
}

// Returns 1 when the file was replaced, 0 when the allocation or the replacement failed. The
// values must not change between the two passes, since the length from the first is used for the
// write.
int k7NetworkServerStatistics::WritePrometheusFile(const char* path) const {
    const int length = WritePrometheusText(nullptr, 0);
    // The extra byte holds the terminator; without it the last character, a newline, would be cut.
    char* text = static_cast<char*>(K7_ALLOC(static_cast<size_t>(length) + 1));
    if (!text)
        return 0;
    WritePrometheusText(text, static_cast<size_t>(length) + 1);
    // Passes the length without the terminator, so no zero byte lands in the file.
    const int written = k7sys::ReplaceFileAtomically(path, text, static_cast<k7sys::DWORD>(length)) ? 1 : 0;
    K7_FREE(text);
    return written;
}
