#include "sys/net/k7sysLinger.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>
#include <utility>

#include "k7Base/k7Net.h"

namespace k7sys {
namespace {

constexpr int kTickMs = 10;              // how often unacknowledged bytes are looked at
constexpr size_t kDropPerTurn = 1 << 16;  // bytes of a talking peer dropped per turn

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int UnsentInSystem(int fd) {
    int unsent = 0;
    return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

// Bytes the system has not sent yet (those sent and not yet acknowledged are the system's to
// deliver, after the close too).
int NotSentInSystem(int fd) {
    int unsent = 0;
    return ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 ? unsent : 0;
}

// Why a lingering close ended with a reset, for the line that reports the bytes it dropped.
enum class Loss { TimedOut, PeerEnded, OverBudget };

// Logs, under the close's tag, the bytes that never reached the peer: those still queued and
// those the system holds unacknowledged (a reset drops both).
void ReportLoss(int fd, size_t queued, const LingerBounds& bounds, Loss why) {
    const size_t missed = queued + static_cast<size_t>(std::max(UnsentInSystem(fd), 0));
    if (!bounds.lossTag || missed == 0)
        return;
    char text[224];
    if (why == Loss::TimedOut)
        std::snprintf(text, sizeof(text), "%s %zu bytes sent before the close did not reach the peer within %lld ms",
                      bounds.lossTag, missed, static_cast<long long>(bounds.totalMs));
    else if (why == Loss::PeerEnded)
        std::snprintf(text, sizeof(text), "%s %zu bytes sent before the close did not reach the peer: it ended the connection",
                      bounds.lossTag, missed);
    else
        std::snprintf(text, sizeof(text), "%s %zu bytes sent before the close were dropped: too many closes linger",
                      bounds.lossTag, missed);
    const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
    k7Net::SetLastError(why == Loss::PeerEnded ? 10054 : 10060, why == Loss::PeerEnded ? ECONNRESET : ETIMEDOUT);
    k7Net::GetError(text);
    k7Net::SetLastError(error, systemError);
}

void Reset(int fd) {
    ::linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
}

// What the peer sent: dropped. A peer that only closed its side (Ended) may still be reading.
enum class Incoming { Quiet, Heard, Ended, Failed };

Incoming DropIncoming(int fd) {
    char scratch[4096];
    bool heard = false;
    for (size_t dropped = 0; dropped < kDropPerTurn;) {
        ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<size_t>(n);
            heard = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return Incoming::Ended;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Incoming::Failed;
        break;
    }
    return heard ? Incoming::Heard : Incoming::Quiet;
}

bool PeerEnded(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Whether the connection ever carried a data byte to its peer. A system too old to say is
// taken to have: the close then lingers, which is always safe.
bool EverSentData(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_sent) + sizeof(info.tcpi_bytes_sent))
        return true;
    return info.tcpi_bytes_sent != 0;
}

// The most descriptors lingering may hold: a quarter of the process's limit, so that the host,
// its sessions and the acceptor's spare keep the rest whatever peers do.
size_t DescriptorBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    return std::max<size_t>(4, static_cast<size_t>(limit.rlim_cur) / 4);
}

// The close sends the FIN, not a reset: the peer's unread bytes are dropped first.
void CloseNow(int fd) {
    DropIncoming(fd);
    ::close(fd);
}

class Lingerer {
public:
    static Lingerer& Instance() {
        static Lingerer* instance = new Lingerer;  // never destroyed: its thread may outlive main
        return *instance;
    }
    void Add(int fd, WriteQueue bytes, const LingerBounds& bounds);
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Fds.size();
    }
    bool Holds(int fd) {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Fds.count(fd) != 0;
    }

private:
    struct Record {
        int fd = -1;
        WriteQueue bytes;
        int64_t startMs = 0;
        int64_t progressMs = 0;  // when the peer last took bytes
        int64_t heardMs = 0;     // when the peer last sent bytes (or the close began)
        int heldBySystem = -1;   // unsent and unacknowledged bytes in the system at the last turn
        bool finSent = false;
        bool peerEnded = false;  // the peer's FIN came: nothing more to drop
        LingerBounds bounds;

        // Bytes still to go out or to be acknowledged: only a look at the system shows progress.
        bool AwaitsPeer() const { return !finSent || !bytes.Empty() || heldBySystem != 0; }
        // Once everything is taken, the next moment a time limit can end the wait.
        int64_t DueMs() const { return std::min(heardMs + kLingerIdleMs, startMs + bounds.totalMs); }
    };
    enum class Turn { Going, Done, TimedOut, Failed };

    Lingerer() = default;
    void Run();
    bool TakeAdded();
    Turn Advance(Record& record, int64_t now);
    void Finish(Record& record, Turn turn);

    // Only the lingering thread touches m_Records and m_Watched, and it holds no lock while it
    // makes system calls, so a close never waits for a turn over every lingering socket.
    std::vector<Record> m_Records;
    std::vector<pollfd> m_Watched;  // what each tick's poll looks at, one entry per record

    // The thread waits with poll, not an epoll set: lingering needs no descriptor of its own, so
    // it works when descriptors have run out and leaves none open when nothing lingers.
    std::mutex m_Mutex;  // guards everything below
    std::vector<Record> m_Added;  // handed over, not yet taken by the thread
    std::unordered_set<int> m_Fds;  // every lingering descriptor; closed only under m_Mutex
    size_t m_nBytes = 0;          // queued bytes of every lingering socket
    bool m_bRunning = false;
};

void Lingerer::Add(int fd, WriteQueue bytes, const LingerBounds& bounds) {
    const size_t descriptorBudget = DescriptorBudget();
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_Fds.size() >= descriptorBudget) {
        if (bytes.Empty()) {
            CloseNow(fd);
        } else {
            ReportLoss(fd, bytes.Size(), bounds, Loss::OverBudget);
            Reset(fd);
        }
        return;
    }
    if (m_nBytes + bytes.Size() > kLingerBudgetBytes) {
        ReportLoss(fd, bytes.Size(), bounds, Loss::OverBudget);
        Reset(fd);
        return;
    }
    m_Fds.insert(fd);
    m_nBytes += bytes.Size();
    Record record;
    record.fd = fd;
    record.bytes = std::move(bytes);
    record.bounds = bounds;
    record.startMs = record.progressMs = record.heardMs = NowMs();
    m_Added.push_back(std::move(record));
    if (!m_bRunning) {
        m_bRunning = true;
        std::thread([this] { Run(); }).detach();
    }
}

// Takes what was handed over; false (and the thread ends) when nothing lingers any more.
bool Lingerer::TakeAdded() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    for (Record& record : m_Added)
        m_Records.push_back(std::move(record));
    m_Added.clear();
    if (m_Records.empty())
        m_bRunning = false;
    return !m_Records.empty();
}

Lingerer::Turn Lingerer::Advance(Record& record, int64_t now) {
    const int fd = record.fd;
    if (!record.bytes.Empty()) {
        size_t before = record.bytes.Size();
        ssize_t sent = record.bytes.SendTo(fd);
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_nBytes -= before - record.bytes.Size();
        }
        if (sent < 0)
            return Turn::Failed;
    }
    if (record.bytes.Empty() && !record.finSent) {
        ::shutdown(fd, SHUT_WR);
        record.finSent = true;
    }
    Incoming incoming = record.peerEnded ? Incoming::Ended : DropIncoming(fd);
    record.peerEnded = incoming == Incoming::Ended;
    if (incoming == Incoming::Heard)
        record.heardMs = now;
    if (incoming == Incoming::Failed)
        return Turn::Failed;
    int held = UnsentInSystem(fd);
    if (held != record.heldBySystem) {
        record.heldBySystem = held;
        record.progressMs = now;
    }
    if (record.finSent && held == 0) {
        // Everything is taken. A close now would answer the peer's next bytes with a reset,
        // and a reset can take from the peer what it has not read yet: the descriptor stays
        // open, dropping what comes, until the peer ends too or falls silent.
        return record.peerEnded || now >= record.DueMs() ? Turn::Done : Turn::Going;
    }
    if (now - record.progressMs >= record.bounds.idleMs || now - record.startMs >= record.bounds.totalMs)
        return Turn::TimedOut;
    return Turn::Going;
}

// The descriptor is closed under the lock, so IsLingering never answers false for a descriptor
// that is still the old connection's.
void Lingerer::Finish(Record& record, Turn turn) {
    if (turn != Turn::Done)
        ReportLoss(record.fd, record.bytes.Size(), record.bounds, turn == Turn::TimedOut ? Loss::TimedOut : Loss::PeerEnded);
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_nBytes -= record.bytes.Size();
    if (turn != Turn::Done)
        Reset(record.fd);
    else
        ::close(record.fd);
    m_Fds.erase(record.fd);
}

// Every tick, a socket gets a turn when poll saw something for it (bytes or the end from the
// peer, room for bytes still queued), while its bytes still await the peer (acknowledgements
// raise no event), or when a time limit is due; a socket that only waits for a quiet peer's end
// costs no system call of its own.
void Lingerer::Run() {
    pthread_setname_np(pthread_self(), "k7Linger");
    while (TakeAdded()) {
        m_Watched.clear();
        for (const Record& record : m_Records) {
            short events = static_cast<short>((record.peerEnded ? 0 : POLLIN) | (record.bytes.Empty() ? 0 : POLLOUT));
            m_Watched.push_back(pollfd{events != 0 ? record.fd : -1, events, 0});  // (a hang-up would wake poll at once)
        }
        ::poll(m_Watched.data(), m_Watched.size(), kTickMs);
        const int64_t now = NowMs();
        size_t kept = 0;
        for (size_t i = 0; i < m_Records.size(); ++i) {
            Record& record = m_Records[i];
            bool due = m_Watched[i].revents != 0 || record.AwaitsPeer() || now >= record.DueMs();
            Turn turn = due ? Advance(record, now) : Turn::Going;
            if (turn != Turn::Going)
                Finish(record, turn);
            else if (kept++ != i)
                m_Records[kept - 1] = std::move(record);
        }
        m_Records.resize(kept);
    }
}

// The owner asked for an abortive close (linger on, time 0): the reset goes at once.
bool AbortiveClose(int fd) {
    ::linger setting{};
    socklen_t length = sizeof(setting);
    return ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &setting, &length) == 0 && setting.l_onoff && setting.l_linger == 0;
}

}  // namespace

void CloseGracefully(int fd, WriteQueue unsent, const LingerBounds& bounds) {
    if (AbortiveClose(fd)) {
        ::close(fd);
        return;
    }
    if (unsent.Empty() && NotSentInSystem(fd) == 0 && (!EverSentData(fd) || PeerEnded(fd))) {
        CloseNow(fd);
        return;
    }
    if (unsent.Empty())
        ::shutdown(fd, SHUT_WR);  // the FIN follows what the system still holds
    Lingerer::Instance().Add(fd, std::move(unsent), bounds);
}

size_t LingeringSockets() { return Lingerer::Instance().Count(); }

bool IsLingering(int fd) { return Lingerer::Instance().Holds(fd); }

}  // namespace k7sys
