/*
 * Conducts the soak from the server's side and decides whether it passed. RunHostProcess prepares
 * the host, notes descriptors, blocks and memory, starts the client process and watches it until
 * it ends, then takes the server down and measures again. The client's tally and the host's are
 * then set against each other: Classify explains closes by the ids the host noted, and the Check
 * functions turn the counts into verdicts. The order of the measurements is part of their meaning,
 * so a step moved in RunHostProcess changes what a check proves.
 */
#include "soak_host_process.h"

#include <k7Base/k7mem.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <thread>

#include "soak_child_link.h"
#include "soak_client_kind.h"
#include "soak_client_script.h"
#include "soak_host.h"
#include "soak_log_count.h"
#include "soak_probe.h"
#include "soak_report.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryFactor = 4;  // shadow memory and quarantines inflate resident memory
#else
constexpr long kMemoryFactor = 1;
#endif

// What the watch over the run saw.
struct Watch {
    int peakSessions = 0;
    // Both tick counts are CPU time, not wall time; they are compared with each other for the
    // acceptor's share, and with seconds for its load on one core.
    long acceptorTicks = 0;
    long processTicks = 0;
    double seconds = 0;
    long hostOpens = 0;          // the host's own opens of a file, one a tick
    long hostOpensFailed = 0;    // of those, refused for lack of descriptors
};

// The host opens a file of its own, as a game server does between its connections.
bool HostCanOpenAFile() {
    // Any failure of open counts, whatever its errno. The descriptor is closed at once, so the
    // probe does not itself add to the shortage it looks for.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Polls the run every 100 ms until the client process ends (or overruns), printing progress.
Watch WatchRun(const SoakOptions& options, SoakHost& host, ChildLink& child, bool& childEnded) {
    Watch watch;
    ThreadCpu acceptor("k7Acceptor");
    // Used in pairs around the probes: Lend before they run, Keep after. Without a ulimit the
    // reserve is made with 0.
    DescriptorReserve reserve(options.ulimit > 0 ? 3 : 0);  // the probes' own, when descriptors run out
    const Clock::time_point start = Clock::now();
    const long processTicks0 = ProcessTicks();
    // The clients get a minute beyond the planned run for their goodbyes; after that the loop
    // breaks with childEnded still false, which tells the caller to kill the process.
    const auto limit = std::chrono::duration<double>(options.seconds + 60);
    Clock::time_point nextLine = start + std::chrono::seconds(5);
    childEnded = false;
    // WaitExit is also the loop's clock: its 100 ms wait is the only pause in here.
    while (!(childEnded = child.WaitExit(std::chrono::milliseconds(100)))) {
        watch.peakSessions = std::max(watch.peakSessions, host.SessionCount());
        ++watch.hostOpens;
        // Done before Lend, so the host's own open competes for descriptors under the limit as it
        // stands, without help from the reserve. A failed open adds 1.
        watch.hostOpensFailed += !HostCanOpenAFile();
        reserve.Lend();
        acceptor.Sample();
        const long rss = ResidentKb();
        reserve.Keep();
        Clock::time_point now = Clock::now();
        if (now - start > limit)
            break;
        if (!options.quiet && now >= nextLine) {
            // Moved on from the planned time and not from now, so a late pass does not shift the
            // lines after it.
            nextLine += std::chrono::seconds(5);
            std::fprintf(stderr, "[soak] %4.0f s  sessions %5d  rss %6ld KiB  echoes %ld  pushes %ld  kicks %ld  restarts %ld\n",
                         std::chrono::duration<double>(now - start).count(), host.SessionCount(), rss,
                         host.tally.echoes.load(), host.tally.pushes.load(), host.tally.kicks.load(),
                         host.tally.restarts.load());
        }
    }
    // A last sample takes in the time since the last full pass, as the loop ends without sampling
    // when the client process exits.
    reserve.Lend();
    acceptor.Sample();
    watch.acceptorTicks = acceptor.Ticks();
    watch.processTicks = ProcessTicks() - processTicks0;
    watch.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return watch;
}

// The condition is tested before the clock, so one that already holds returns true at once even
// with a limit of 0. The result may come a little after the limit, by one sleep and the time the
// condition takes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Returns the limit before the change, to be set back with setrlimit.
rlimit LowerDescriptorLimit(int limit) {
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
    // again at the end without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    return before;
}

// The close-without-notice ids from the clients: the host dropped some on purpose (a refused
// send) and kicked others (then the notice was lost); the rest were cut off by the server.
struct Unnoticed {
    // Closes without a notice, by cause. kickNoticeLost and cutOff fail a check; dropped is only
    // reported.
    long kickNoticeLost = 0, dropped = 0, cutOff = 0;
    // Goodbyes without a reply: replyLost fails a check, while replyRefused means that the host
    // had dropped the connection itself.
    long replyLost = 0, replyRefused = 0;
    std::vector<std::string> faultNotes;  // the client's notes on closes the checks count as faults
};

// The connection id in a client's note ("...: connection <id> (...").
uint32_t NoteId(const std::string& note) {
    // 11 is the length of "connection " with its space. In "goodbye reply lost: connection 4711
    // (..." strtoul starts at the 4 and stops at the blank, giving 4711. A note without the word
    // gives 0.
    size_t at = note.find("connection ");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(note.c_str() + at + 11, nullptr, 10));
}

// Needs the host's id sets, so it must run before ForgetBookkeeping; with empty sets every
// unnoticed id would be counted as cut off.
Unnoticed Classify(const ClientTally& tally, SoakHost& host) {
    Unnoticed u;
    for (uint32_t id : tally.unnoticed) {
        // Dropped is asked first, so an id that was both dropped and kicked counts as dropped and
        // not as a lost notice.
        if (host.WasDropped(id))
            ++u.dropped;
        else if (host.WasKicked(id))
            ++u.kickNoticeLost;
        else
            ++u.cutOff;
    }
    for (uint32_t id : tally.goodbyeLost)
        ++(host.WasDropped(id) ? u.replyRefused : u.replyLost);
    // rfind with position 0 tests for a prefix. A note that begins with "hung" is kept whatever
    // happened to the connection; the others are left out when the host dropped the connection on
    // purpose.
    for (const std::string& note : tally.notes)
        if (note.rfind("hung", 0) == 0 || !host.WasDropped(NoteId(note)))
            u.faultNotes.push_back(note);
    return u;
}

// The descriptors open now that were not open at the start, for the report.
std::string NewDescriptors(const std::vector<std::string>& before) {
    // Compares descriptions and not numbers, so a descriptor that reads the same as one from the
    // start is not listed. The result is empty, or a text such as " (new: a, b)" to put behind the
    // counts.
    std::string text;
    for (const std::string& d : DescribeDescriptors())
        if (std::find(before.begin(), before.end(), d) == before.end() && d.find("/proc/") == std::string::npos)
            text += (text.empty() ? " (new: " : ", ") + d;
    return text.empty() ? text : text + ")";
}

// An upper bound worked out from the options, not from what the run did. With 10 clients of the
// three queueing kinds, a cap of 1024 KiB and a pool of 100 it is 10 * 1280 + 100 * 64 + 32768 =
// 51968 KiB, and four times that with a sanitizer.
long MemoryBudgetKb(const SoakOptions& options) {
    KindMix mix = MixOf(options.connections, options.Switches());
    long queued = mix[static_cast<int>(Kind::Pipeline)] + mix[static_cast<int>(Kind::Burst)] +
                  mix[static_cast<int>(Kind::StopRead)];
    return kMemoryFactor * (queued * (options.queueCapKb + 256L) + options.SessionPool() * 64L + 32 * 1024L);
}

// Figures only: nothing in here can fail the run. It is called after the activity threads and the
// context have stopped, so counts printed on different lines belong to the same final state.
void ReportTraffic(Report& r, const ClientTally& c, const HostTally& h) {
    r.Figure("client connects (+ flood, + silent)", std::to_string(c[kConnects]) + " (+" + std::to_string(c[kFloodConnects]) +
                                                        ", +" + std::to_string(c[kSilentConnects]) + ")");
    r.Figure("welcomed / refused before welcome", std::to_string(c[kWelcomed]) + " / " + std::to_string(c[kRefused]));
    r.Figure("frames checked (bytes)", std::to_string(c[kFrames]) + " (" + std::to_string(c[kBytes]) + ")");
    r.Figure("host: echoes, relays, pushes", std::to_string(h.echoes) + ", " + std::to_string(h.relays) + ", " + std::to_string(h.pushes));
    r.Figure("host: bursts, frames, refused", std::to_string(h.bursts) + ", " + std::to_string(h.burstFrames) + ", " + std::to_string(h.burstRefused));
    r.Figure("host: kicks, restarts, drops", std::to_string(h.kicks) + ", " + std::to_string(h.restarts) + ", " + std::to_string(h.drops));
    r.Figure("host: protocol violations dropped", std::to_string(h.violations));
    r.Figure("host: refused connects of its own", std::to_string(h.refusedConnects));
    r.Figure("goodbyes sent / replied", std::to_string(c[kByeSent]) + " / " + std::to_string(c[kByeReplied]));
    r.Figure("kick notices received", std::to_string(c[kKickNoticed]));
    r.Figure("half-closes fully echoed", std::to_string(c[kHalfCloseChecked]));
    r.Figure("burst frames received", std::to_string(c[kBurstFrames]));
    r.Figure("over-long size words closed", std::to_string(c[kOversizeClosed]));
    r.Figure("non-readers cut by the server", std::to_string(c[kStopReaderCut]));
    r.Figure("TLS garbage and cut hellos closed", std::to_string(c[kTlsHostileClosed]));
    r.Figure("TLS FINs without close_notify fully echoed", std::to_string(c[kTlsFinChecked]));
    r.Figure("TLS silent after handshake: served / cut", std::to_string(c[kTlsSilentServed]) + " / " +
                                                          std::to_string(c[kTlsSilentCut]));
    r.Figure("server: TLS handshake failed, timed out, at cap",
             std::to_string(h.tlsHandshakeFailures) + ", " + std::to_string(h.tlsHandshakeTimeouts) + ", " +
                 std::to_string(h.tlsHandshakeLimit));
    r.Figure("server: TLS bad records, truncations", std::to_string(h.tlsBadRecords) + ", " + std::to_string(h.tlsTruncations));
    r.Figure("peer addresses checked: ::1, PROXY players", std::to_string(h.peersChecked) + ", " +
                                                             std::to_string(h.playersChecked));
    r.Figure("server: PROXY headers refused", std::to_string(h.proxyRefused));
    r.Figure("idle clients ended: idle time-out / early / held", std::to_string(c[kIdleClosed]) + " / " +
                                                                 std::to_string(c[kIdleEarly]) + " / " + std::to_string(c[kIdleHeld]));
    r.Figure("server: closed for idleness", std::to_string(h.idleClosed));
    r.Figure("WebSocket hostile answered: upgrade / origin / frame",
             "ws:// " + std::to_string(c[kWsUpgradeAnswered]) + " / " + std::to_string(c[kWsOriginAnswered]) + " / " +
                 std::to_string(c[kWsFrameAnswered]) + ", wss:// " + std::to_string(c[kWssUpgradeAnswered]) + " / " +
                 std::to_string(c[kWssOriginAnswered]) + " / " + std::to_string(c[kWssFrameAnswered]) + " (" +
                 std::to_string(c[kWsUnanswered]) + " closed first)");
    r.Figure("server: WebSocket refused upgrade / origin / frame, sessions",
             std::to_string(h.wsUpgradeRefused) + " / " + std::to_string(h.wsOriginRefused) + " / " +
                 std::to_string(h.wsFrameRefused) + ", " + std::to_string(h.wsSessionsStarted));
    r.Figure("lagging clients cut or kept waiting", std::to_string(c[kLagged]) + " (a reset or a wait after " +
                                                        std::to_string(kClientLagMs) + " ms with bytes unread: not counted)");
}

// Most of these checks want a count of exactly 0. Losses are judged by the classified numbers in u
// and not by the raw tally, so that connections the host dropped on purpose do not fail the run.
void CheckIntegrity(Report& r, const ClientTally& c, const Unnoticed& u, const HostTally& h) {
    r.Check("bytes crossed between connections", c[kCrossedBytes] == 0,
            std::to_string(c[kCrossedBytes]) + " bytes in " + std::to_string(c[kCrossedFrames]) + " frames");
    r.Check("frames lost", c[kLostFrames] == 0,
            std::to_string(c[kLostFrames]) + " frames (" + std::to_string(c[kLostBytes]) + " echo bytes)");
    r.Check("frames corrupted or reordered", c[kCorrupt] + c[kReordered] + c[kAfterNotice] == 0,
            std::to_string(c[kCorrupt]) + " corrupt, " + std::to_string(c[kReordered]) + " reordered, " +
                std::to_string(c[kAfterNotice]) + " after a notice");
    r.Check("replies before disconnect (worker)", u.replyLost == 0,
            std::to_string(c[kByeReplied]) + " delivered, " + std::to_string(u.replyLost) + " lost (" +
                std::to_string(u.replyRefused) + " refused by the send and dropped)");
    r.Check("kick notices before disconnect (host thread)", u.kickNoticeLost == 0,
            std::to_string(c[kKickNoticed]) + " delivered, " + std::to_string(u.kickNoticeLost) + " lost");
    r.Check("readers cut off without notice", u.cutOff == 0,
            std::to_string(u.cutOff) + " (and " + std::to_string(u.dropped) + " dropped by the host after a refused send)");
    r.Check("hung connections", c[kHung] == 0, std::to_string(c[kHung]) + " answered neither by a welcome nor a close");
    r.Check("over-long size words refused", c[kOversizeNotClosed] == 0, std::to_string(c[kOversizeNotClosed]) + " left open");
    // minRepeatMs is -1 while nothing has repeated, so it is printed only when there was a repeat.
    r.Check("handle values repeated within 10 s", h.handleRepeats == 0,
            std::to_string(h.handleRepeats) + (h.handleRepeats ? " (soonest after " + std::to_string(h.minRepeatMs) + " ms)" : ""));
    r.Check("server restarts", h.restartFailures == 0, std::to_string(h.restartFailures) + " failed to listen again");
    // The counterpart to the zero counts above: a run in which no client got through would pass
    // all of those, and fails here.
    r.Check("traffic checked", c[kFrames] > 0 && c[kWelcomed] > 0 && c[kByeSent] > 0,
            std::to_string(c[kFrames]) + " frames, " + std::to_string(c[kByeSent]) + " goodbyes sent");
}

// The IPv6, proxied and TLS clients: each ran, the sessions saw the peers they were told of, and
// the server's hostile TLS ends were counted with their own causes.
void CheckFamilies(Report& r, const SoakOptions& options, const ClientTally& c, const HostTally& h) {
    const KindMix mix = MixOf(options.connections, options.Switches());
    // A kind's checks are made only if the mix has clients of that kind, because they demand
    // counts above 0, which a run with that kind switched off could never reach.
    auto ran = [&mix](Kind kind) { return mix[static_cast<int>(kind)] > 0; };
    const bool six = ran(Kind::Good6) || ran(Kind::K7Six), proxied = ran(Kind::Proxied);
    // The tests of the form !six || ... ask for evidence only from the family that took part; a
    // wrong address fails the check for either.
    if (six || proxied)
        r.Check("peer addresses the sessions see",
                h.peersWrong == 0 && (!six || h.peersChecked > 0) && (!proxied || h.playersChecked > 0),
                std::to_string(h.peersChecked) + " IPv6 peers seen as ::1, " + std::to_string(h.playersChecked) +
                    " proxied clients seen as the player their header named, " + std::to_string(h.peersWrong) + " wrong");
    // Asks both sides: the clients must have seen closes and the server must have booked handshake
    // failures or time-outs. Closes booked under another cause would leave the second sum at 0.
    if (ran(Kind::TlsGarbage) || ran(Kind::TlsCutHello))
        r.Check("TLS garbage and cut hellos closed and counted", c[kTlsHostileClosed] > 0 &&
                    h.tlsHandshakeFailures + h.tlsHandshakeTimeouts > 0,
                std::to_string(c[kTlsHostileClosed]) + " closed; the server counted " +
                    std::to_string(h.tlsHandshakeFailures) + " failed and " + std::to_string(h.tlsHandshakeTimeouts) +
                    " timed-out handshakes");
    if (ran(Kind::TlsKeyUpdate))
        r.Check("TLS key-update floods closed and counted", c[kTlsFloodClosed] > 0 && h.tlsNoData > 0,
                std::to_string(c[kTlsFloodClosed]) + " closed; the server counted " + std::to_string(h.tlsNoData) +
                    " runs of records without data");
    if (ran(Kind::TlsFin))
        r.Check("TLS ends without close_notify echoed and counted", c[kTlsFinChecked] > 0 && h.tlsTruncations > 0,
                std::to_string(c[kTlsFinChecked]) + " fully echoed; the server counted " +
                    std::to_string(h.tlsTruncations) + " truncations");
    // A restart or a full pool closes some during their silence; a server that ended silent
    // peers for their silence would serve none.
    if (ran(Kind::TlsSilent))
        r.Check("TLS peers silent after the handshake served", c[kTlsSilentServed] > 0,
                std::to_string(c[kTlsSilentServed]) + " served after their silence, " + std::to_string(c[kTlsSilentCut]) +
                    " closed during it by restarts or a full pool");
    // The server's counts are read just before each stop: an end counted during the stop itself
    // is missed, at most one a client of the kind.
    auto restartSlack = [&](Kind kind) { return h.restarts.load() * mix[static_cast<int>(kind)]; };
    // Every other kind pauses for less than the time-out: the server's count is the idle clients'.
    if (ran(Kind::Idle))
        r.Check("idle clients ended by the idle time-out and counted",
                c[kIdleClosed] > 0 && c[kIdleEarly] + c[kIdleHeld] == 0 && h.idleClosed <= c[kIdleClosed] &&
                    h.idleClosed >= c[kIdleClosed] - restartSlack(Kind::Idle),
                std::to_string(c[kIdleClosed]) + " ended within " + std::to_string(options.IdleBound()) + " ms, " +
                    std::to_string(c[kIdleEarly]) + " before " + std::to_string(options.IdleTimeout()) + " ms, " +
                    std::to_string(c[kIdleHeld]) + " held past it; the server counted " + std::to_string(h.idleClosed));
    // Half the good players send their hello and first requests before the 101: some of them are
    // welcomed in every run (their echoes are checked with the rest).
    if (ran(Kind::WebSocket))
        r.Check("WebSocket players served", h.wsSessionsStarted > 0 && c[kWsProtocolFault] == 0 &&
                    (!ran(Kind::Wss) || c[kWssWelcomed] > 0) && c[kWsEarlyWelcomed] > 0,
                std::to_string(h.wsSessionsStarted) + " WebSocket sessions (" + std::to_string(c[kWssWelcomed]) +
                    " players over TLS welcomed, " + std::to_string(c[kWsEarlyWelcomed]) +
                    " that sent before the 101), " + std::to_string(c[kWsProtocolFault]) +
                    " players given bytes against the protocol");
    // Each answer a hostile player saw is one refusal the server counted under its cause (the
    // server's counts are those of both listeners, ws:// and wss://).
    const bool wsHostile = ran(Kind::WsHostile), wssHostile = ran(Kind::WssHostile);
    // With 3 restarts, 4 WsHostile and 2 WssHostile clients the slack is 3 * 4 + 3 * 2 = 18, so 50
    // upgrades answered need at least 32 counted by the server. There is no upper bound: the
    // server may have counted refusals whose answer no client read.
    const long hostileSlack = restartSlack(Kind::WsHostile) + restartSlack(Kind::WssHostile);
    const long upgrades = c[kWsUpgradeAnswered] + c[kWssUpgradeAnswered], origins = c[kWsOriginAnswered] + c[kWssOriginAnswered],
               frames = c[kWsFrameAnswered] + c[kWssFrameAnswered];
    // All three must be above 0: a sum would hide a kind of refusal that was never seen.
    auto answeredAll = [&](Count upgrade, Count origin, Count frame) { return c[upgrade] > 0 && c[origin] > 0 && c[frame] > 0; };
    if (wsHostile || wssHostile)
        r.Check("hostile WebSocket players refused and counted",
                (!wsHostile || answeredAll(kWsUpgradeAnswered, kWsOriginAnswered, kWsFrameAnswered)) &&
                    (!wssHostile || answeredAll(kWssUpgradeAnswered, kWssOriginAnswered, kWssFrameAnswered)) &&
                    c[kWsWrongAnswer] + c[kWsHostileServed] == 0 && h.wsUpgradeRefused >= upgrades - hostileSlack &&
                    h.wsOriginRefused >= origins - hostileSlack && h.wsFrameRefused >= frames - hostileSlack,
                std::to_string(upgrades + origins + frames) + " answered as asked (" +
                    std::to_string(c[kWssUpgradeAnswered] + c[kWssOriginAnswered] + c[kWssFrameAnswered]) + " over TLS), " +
                    std::to_string(c[kWsWrongAnswer]) + " otherwise, " + std::to_string(c[kWsHostileServed]) +
                    " served by a session; the server counted " + std::to_string(h.wsUpgradeRefused) + " upgrades, " +
                    std::to_string(h.wsOriginRefused) + " origins, " + std::to_string(h.wsFrameRefused) + " frames");
    // The cap on handshakes is not meant to be reached in this run, so a single refusal for that
    // cause fails the check.
    if (ran(Kind::K7Tls))
        r.Check("TLS handshakes over the cap", h.tlsHandshakeLimit == 0, std::to_string(h.tlsHandshakeLimit) + " refused");
}

}  // namespace

int RunHostProcess(const SoakOptions& options) {
    // Made before the host and so destroyed after it: it is there for the whole of the host's
    // life.
    LogCount log;
    SoakHost host(options);
    std::string error;
    if (!host.Prepare(error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 2;
    }
    // Taken after Prepare and before Start. The sessions, the manager and the certificates are
    // therefore part of the starting figures and may still exist at the end, while everything the
    // context, the connections and the activity add must be gone again.
    const int descriptors0 = OpenDescriptors();
    const std::vector<std::string> described0 = DescribeDescriptors();
    const int blocks0 = k7mem::GetLiveTotal();
    if (!host.Start(error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 2;
    }
    // A copy, so that the ports and the CA file filled in for the clients do not change the
    // options the checks use later.
    SoakOptions clientOptions = options;
    host.GiveClientsTheServer(clientOptions);
    ChildLink child;
    if (!child.Start(clientOptions.ClientArguments(), error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 2;
    }
    // Lowered only after the client process has started: a child inherits the limits in force when
    // it is made, and the shortage is meant for the server alone.
    rlimit descriptorLimit{};
    if (options.ulimit > 0)
        descriptorLimit = LowerDescriptorLimit(options.ulimit);
    // The memory baseline is later than that of the descriptors: the context is already up and the
    // client process started, so growth is counted from a server that is ready but has no activity
    // yet.
    const long rss0 = ResidentKb();
    const long heap0 = HeapInUseKb();
    host.StartActivity();
    bool childEnded = false;
    Watch watch = WatchRun(options, host, child, childEnded);
    if (!childEnded) {
        child.Kill();
        // Collects the killed process, so that its exit is known before the tally is read.
        child.WaitExit(std::chrono::seconds(5));
    }
    // Joins the restart thread too, so the context stays as it is while the sessions drain below.
    host.StopActivity();

    Report r;
    // The sessions have to end while the context is still running. After Stop or Shutdown a count
    // of 0 would prove nothing about the server's handling of closed connections.
    const bool sessionsGone = WaitFor([&] { return host.SessionCount() == 0; }, std::chrono::seconds(15));
    const int sessionsLeft = host.SessionCount();
    host.Stop();
    if (options.ulimit > 0)
        ::setrlimit(RLIMIT_NOFILE, &descriptorLimit);
    // The result is not used: the wait only gives late closes time, and the count read after it
    // decides.
    WaitFor([&] { return OpenDescriptors() <= descriptors0; }, std::chrono::seconds(10));
    const int descriptors1 = OpenDescriptors();
    const int blocks1 = k7mem::GetLiveTotal();
    const ClientTally& c = child.Tally();
    const Unnoticed u = Classify(c, host);
    // Comes after Classify, which reads the sets, and before malloc_trim, which can then hand the
    // freed pages back to the system before the resident size is read.
    host.ForgetBookkeeping();
    ::malloc_trim(0);
    const long rss1 = ResidentKb();
    const long heap1 = HeapInUseKb();
    const long peakKb = PeakResidentKb();
    // CPU seconds over wall seconds: 300 ticks at 100 ticks a second are 3 s, which over a run of
    // 60 s makes 5 %. The max keeps a run of no length from dividing by zero.
    const double acceptorCpu = 100.0 * static_cast<double>(watch.acceptorTicks) /
                               static_cast<double>(ThreadCpu::TicksPerSecond()) / std::max(watch.seconds, 0.001);
    // Here the same 300 ticks are set against all the ticks of the process: of 2000 they are 15 %.
    // This is the figure with a limit; the one above is only reported.
    const double acceptorShare = 100.0 * static_cast<double>(watch.acceptorTicks) / static_cast<double>(std::max(watch.processTicks, 1L));
    const long budgetKb = MemoryBudgetKb(options);

    r.Figure("run", Number(watch.seconds, 1) + " s, " + std::to_string(options.connections) + " connections, pool " +
                        std::to_string(options.SessionPool()) + ", " + std::to_string(options.workers) + " workers" +
                        (options.ulimit ? ", ulimit -n " + std::to_string(options.ulimit) : ""));
    ReportTraffic(r, c, host.tally);
    r.Figure("peak sessions", std::to_string(watch.peakSessions));
    r.Figure("RSS start / peak / end (KiB)", std::to_string(rss0) + " / " + std::to_string(peakKb) + " / " + std::to_string(rss1));
    r.Figure("heap in use start / end (KiB)", std::to_string(heap0) + " / " + std::to_string(heap1));
    // Spreads the growth since rss0 over the most sessions seen at one of the 100 ms samples, so a
    // shorter peak between two samples is missed. At least 1 is used as the divisor.
    r.Figure("peak memory per connection (KiB)",
             Number(static_cast<double>(peakKb - rss0) / std::max(watch.peakSessions, 1), 1));
    r.Figure("acceptor CPU (% of a core)", Number(acceptorCpu, 1) + " (" + std::to_string(watch.acceptorTicks) + " of the server's " +
                                                std::to_string(watch.processTicks) + " ticks)");
    r.Figure("library log lines", std::to_string(log.Total()) + ": " + log.Summary());
    // Keeps a run with many faults readable: of 27 notes the first 20 are printed, then "(7
    // more)".
    constexpr size_t kNotesShown = 20;
    for (size_t i = 0; i < u.faultNotes.size() && i < kNotesShown; ++i)
        r.Figure(i == 0 ? "faults, as the clients saw them" : "", u.faultNotes[i]);
    if (u.faultNotes.size() > kNotesShown)
        r.Figure("", "(" + std::to_string(u.faultNotes.size() - kNotesShown) + " more)");

    // All four must hold. An exit status of 0 alone is not enough: the tally has to have arrived
    // as well, or the checks below would judge counts that were never filled in.
    r.Check("client process", childEnded && child.ExitStatus() == 0 && child.GotTally() && child.Finished(),
            childEnded ? "exit " + std::to_string(child.ExitStatus()) + (child.Finished() ? ", finished" : ", did not finish its goodbyes")
                       : "overran and was killed");
    CheckIntegrity(r, c, u, host.tally);
    CheckFamilies(r, options, c, host.tally);
    r.Check("session count back to 0", sessionsGone, std::to_string(sessionsLeft) + " left");
    // Fewer descriptors than at the start pass too, since only growth points to a leak.
    // NewDescriptors adds the names of those that are new.
    r.Check("descriptors back to start", descriptors1 <= descriptors0,
            std::to_string(descriptors0) + " -> " + std::to_string(descriptors1) + NewDescriptors(described0));
    // Unlike the descriptors this must match exactly. The pool is still alive at this point, as it
    // was when blocks0 was read, so it cancels out.
    r.Check("library live blocks (k7mem) back to start", blocks1 == blocks0,
            std::to_string(blocks0) + " -> " + std::to_string(blocks1));
    // The factor applies to the allowance and not to the measured growth: with a slack of 10 MiB
    // the limit is 10240 KiB, or 40960 KiB with a sanitizer.
    r.Check("RSS back near start", rss1 - rss0 <= kMemoryFactor * options.rssSlackMb * 1024L,
            "+" + std::to_string(rss1 - rss0) + " KiB (allowed " + std::to_string(kMemoryFactor * options.rssSlackMb * 1024L) + ")");
    r.Check("peak memory within the per-connection bound", peakKb - rss0 <= budgetKb,
            "+" + std::to_string(peakKb - rss0) + " KiB (budget " + std::to_string(budgetKb) + ")");
    // The sessions alone may take every descriptor when the pool is larger than the limit allows.
    if (options.ulimit == 0 || options.SessionPool() <= options.ulimit / 2)
        r.Check("host's own file opens", watch.hostOpensFailed == 0,
                std::to_string(watch.hostOpensFailed) + " of " + std::to_string(watch.hostOpens) + " failed for lack of descriptors");
    r.Check("silent peers' connections closed", c[kSilentHeld] == 0,
            std::to_string(c[kSilentHeld]) + " of " + std::to_string(c[kSilentConnects]) + " not ended by the server within 3 s");
    r.Check("acceptor share of the server's CPU", acceptorShare <= options.maxAcceptorShare,
            Number(acceptorShare, 1) + "% (limit " + std::to_string(options.maxAcceptorShare) + "%)");
    // The host's destructor runs after this and takes down the manager, the sessions and the
    // certificate directory, so none of that is covered by the checks.
    return r.Print();
}

}  // namespace soak
