#include "sys/net/k7sysSocket.h"

#include "sys/os/k7sysError.h"
#include "sys/net/k7sysSocketTable.h"

// Classic values whose names the system headers below define as macros with Linux values.
namespace k7sys {
namespace classic {
constexpr int kAfInet = AF_INET;
constexpr int kSolSocket = SOL_SOCKET;
constexpr int kSoDebug = SO_DEBUG;
constexpr int kSoAcceptConn = SO_ACCEPTCONN;
constexpr int kSoReuseAddr = SO_REUSEADDR;
constexpr int kSoKeepAlive = SO_KEEPALIVE;
constexpr int kSoDontRoute = SO_DONTROUTE;
constexpr int kSoBroadcast = SO_BROADCAST;
constexpr int kSoLinger = SO_LINGER;
constexpr int kSoOobInline = SO_OOBINLINE;
constexpr int kSoDontLinger = SO_DONTLINGER;
constexpr int kSoSndBuf = SO_SNDBUF;
constexpr int kSoRcvBuf = SO_RCVBUF;
constexpr int kSoSndTimeo = SO_SNDTIMEO;
constexpr int kSoRcvTimeo = SO_RCVTIMEO;
constexpr int kSoError = SO_ERROR;
constexpr int kSoType = SO_TYPE;
constexpr int kTcpNoDelay = TCP_NODELAY;
constexpr int kIpv6V6Only = IPV6_V6ONLY;
constexpr long kFionRead = FIONREAD;
constexpr long kFionBio = FIONBIO;
}  // namespace classic
}  // namespace k7sys

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "sys/net/k7sysConnectionStage.h"
#include "sys/net/k7sysListenerStage.h"

namespace k7sys {
namespace {

int Fail(int code) {
    SetLastErrorCode(code);
    return SOCKET_ERROR;
}

int FailErrno() {
    SetLastErrorFromErrno(errno);
    return SOCKET_ERROR;
}

// The descriptor kept in reserve for RefuseWaitingConnections while any socket listens (one for
// the process, opened by the first listener and closed with the last, so a server that stops
// leaves no descriptor behind); -1 while none is held.
std::mutex g_SpareLock;
int g_nSpareFd = -1;         // guarded by g_SpareLock
int g_nSpareHolders = 0;     // listening sockets; guarded by g_SpareLock
// While the spare is lent out to refuse connections (held exclusively), the layer's own calls
// that make descriptors wait (held shared), so that the number the spare frees comes back to it
// and not to another thread's new socket: a lost spare leaves waiting clients without an answer.
std::shared_mutex g_DescriptorGate;

void HoldSpareDescriptor(SocketEntry& entry) {
    {
        std::lock_guard<CheckedMutex> guard(entry.lock);
        if (entry.holdsSpare)
            return;  // listen called again on the same socket
        entry.holdsSpare = true;
    }
    std::lock_guard<std::mutex> guard(g_SpareLock);
    ++g_nSpareHolders;
    if (g_nSpareFd < 0)
        g_nSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ReleaseSpareDescriptor(SocketEntry& entry) {
    {
        std::lock_guard<CheckedMutex> guard(entry.lock);
        if (!entry.holdsSpare)
            return;
        entry.holdsSpare = false;
    }
    std::lock_guard<std::mutex> guard(g_SpareLock);
    if (--g_nSpareHolders == 0 && g_nSpareFd >= 0) {
        ::close(g_nSpareFd);
        g_nSpareFd = -1;
    }
}

// A would-block answer of a socket the owner left blocking comes from a send/receive time-out.
int FailIo(const SocketEntry& entry) {
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !entry.nonBlocking.load(std::memory_order_relaxed))
        return Fail(WSAETIMEDOUT);
    return FailErrno();
}

// --- addresses ---------------------------------------------------------------------------------
// A caller's address record into the system's, for a socket of socketFamily: an IPv4 address
// given to an IPv6 socket becomes the IPv4-mapped one, an IPv4-mapped one given to an IPv4
// socket the IPv4 one.
bool ToSystem(const sockaddr* name, int namelen, int socketFamily, ::sockaddr_storage* out, socklen_t* outLength) {
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        SetLastErrorCode(WSAEFAULT);
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    uint16_t port = 0;
    in6_addr six{};
    if (name->sa_family == classic::kAfInet) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(name);
        port = in->sin_port;
        six.s6_addr[10] = six.s6_addr[11] = 0xFF;
        std::memcpy(&six.s6_addr[12], &in->sin_addr.s_addr, 4);
    } else if (name->sa_family == AF_INET6) {
        if (namelen < static_cast<int>(sizeof(sockaddr_in6))) {
            SetLastErrorCode(WSAEFAULT);
            return false;
        }
        const auto* in = reinterpret_cast<const sockaddr_in6*>(name);
        port = in->sin6_port;
        std::memcpy(&six, in->sin6_addr, sizeof(six));
        if (socketFamily == AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&six)) {
            if (socketFamily != AF_INET6) {
                SetLastErrorCode(WSAEAFNOSUPPORT);
                return false;
            }
            auto* system = reinterpret_cast<::sockaddr_in6*>(out);
            system->sin6_family = AF_INET6;
            system->sin6_port = port;
            system->sin6_flowinfo = in->sin6_flowinfo;
            system->sin6_addr = six;
            system->sin6_scope_id = in->sin6_scope_id;
            *outLength = sizeof(::sockaddr_in6);
            return true;
        }
    } else {
        SetLastErrorCode(WSAEAFNOSUPPORT);
        return false;
    }
    if (socketFamily == AF_INET6) {  // an IPv4 address (six holds its mapped form)
        auto* system = reinterpret_cast<::sockaddr_in6*>(out);
        system->sin6_family = AF_INET6;
        system->sin6_port = port;
        system->sin6_addr = six;
        *outLength = sizeof(::sockaddr_in6);
        return true;
    }
    auto* system = reinterpret_cast<::sockaddr_in*>(out);
    system->sin_family = AF_INET;
    system->sin_port = port;
    std::memcpy(&system->sin_addr.s_addr, &six.s6_addr[12], 4);
    *outLength = sizeof(::sockaddr_in);
    return true;
}

bool RoomForAddress(const sockaddr* name, const int* namelen) {
    if (name && (!namelen || *namelen < static_cast<int>(sizeof(sockaddr_in)))) {
        SetLastErrorCode(WSAEFAULT);
        return false;
    }
    return true;
}

// A system address into the caller's record of *namelen bytes (see k7sysSocket.h: IPv4-mapped
// addresses come back as IPv4 ones; a real IPv6 address that does not fit comes back as 0.0.0.0
// with its port).
void FromSystem(const ::sockaddr_storage& in, sockaddr* name, int* namelen) {
    if (!name || !namelen)
        return;
    sockaddr_in out{};
    out.sin_family = static_cast<uint16_t>(classic::kAfInet);
    if (in.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const ::sockaddr_in6&>(in);
        out.sin_port = six.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
            std::memcpy(&out.sin_addr.s_addr, &six.sin6_addr.s6_addr[12], 4);
        } else if (*namelen >= static_cast<int>(sizeof(sockaddr_in6))) {
            sockaddr_in6 wide{};
            wide.sin6_family = K7_AF_INET6;
            wide.sin6_port = six.sin6_port;
            wide.sin6_flowinfo = six.sin6_flowinfo;
            std::memcpy(wide.sin6_addr, &six.sin6_addr, sizeof(wide.sin6_addr));
            wide.sin6_scope_id = six.sin6_scope_id;
            std::memcpy(name, &wide, sizeof(wide));
            *namelen = sizeof(wide);
            return;
        }
    } else {
        const auto& four = reinterpret_cast<const ::sockaddr_in&>(in);
        out.sin_port = four.sin_port;
        out.sin_addr.s_addr = four.sin_addr.s_addr;
    }
    std::memcpy(name, &out, sizeof(out));
    *namelen = sizeof(out);
}

int SystemFlags(int flags) {
    int out = 0;
    if (flags & MSG_OOB)
        out |= ::MSG_OOB;
    if (flags & MSG_PEEK)
        out |= ::MSG_PEEK;
    if (flags & MSG_DONTROUTE)
        out |= ::MSG_DONTROUTE;
    return out;
}

bool SetBlocking(int fd, bool nonBlocking) {
    int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0)
        return false;
    mode = nonBlocking ? (mode | O_NONBLOCK) : (mode & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, mode) == 0;
}

int PendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return WsaErrorFromErrno(errno);
    return WsaErrorFromErrno(error);
}

// --- options -----------------------------------------------------------------------------------
enum class OptionKind { Flag, Int, Linger, DontLinger, Timeout, Error, Type, Unknown };

struct SystemOption {
    OptionKind kind;
    int level;
    int name;
};

SystemOption MapOption(int level, int optname) {
    if (level == classic::kSolSocket) {
        switch (optname) {
            case classic::kSoDebug: return {OptionKind::Flag, SOL_SOCKET, SO_DEBUG};
            case classic::kSoAcceptConn: return {OptionKind::Flag, SOL_SOCKET, SO_ACCEPTCONN};
            case classic::kSoReuseAddr: return {OptionKind::Flag, SOL_SOCKET, SO_REUSEADDR};
            case classic::kSoKeepAlive: return {OptionKind::Flag, SOL_SOCKET, SO_KEEPALIVE};
            case classic::kSoDontRoute: return {OptionKind::Flag, SOL_SOCKET, SO_DONTROUTE};
            case classic::kSoBroadcast: return {OptionKind::Flag, SOL_SOCKET, SO_BROADCAST};
            case classic::kSoOobInline: return {OptionKind::Flag, SOL_SOCKET, SO_OOBINLINE};
            case classic::kSoSndBuf: return {OptionKind::Int, SOL_SOCKET, SO_SNDBUF};
            case classic::kSoRcvBuf: return {OptionKind::Int, SOL_SOCKET, SO_RCVBUF};
            case classic::kSoLinger: return {OptionKind::Linger, SOL_SOCKET, SO_LINGER};
            case classic::kSoDontLinger: return {OptionKind::DontLinger, SOL_SOCKET, SO_LINGER};
            case classic::kSoSndTimeo: return {OptionKind::Timeout, SOL_SOCKET, SO_SNDTIMEO};
            case classic::kSoRcvTimeo: return {OptionKind::Timeout, SOL_SOCKET, SO_RCVTIMEO};
            case classic::kSoError: return {OptionKind::Error, SOL_SOCKET, SO_ERROR};
            case classic::kSoType: return {OptionKind::Type, SOL_SOCKET, SO_TYPE};
        }
    } else if (level == IPPROTO_TCP && optname == classic::kTcpNoDelay) {
        return {OptionKind::Flag, IPPROTO_TCP, TCP_NODELAY};
    } else if (level == IPPROTO_IPV6 && optname == classic::kIpv6V6Only) {
        return {OptionKind::Flag, IPPROTO_IPV6, IPV6_V6ONLY};
    }
    return {OptionKind::Unknown, 0, 0};
}

// A BOOL option may be given as one byte or as an int.
int ReadFlag(const char* optval, int optlen) {
    if (optlen >= static_cast<int>(sizeof(int))) {
        int value;
        std::memcpy(&value, optval, sizeof(value));
        return value != 0;
    }
    return optval[0] != 0;
}

template <class T>
int WriteOption(char* optval, int* optlen, const T& value) {
    if (*optlen < static_cast<int>(sizeof(T)))
        return Fail(WSAEFAULT);
    std::memcpy(optval, &value, sizeof(T));
    *optlen = sizeof(T);
    return 0;
}

// --- select ------------------------------------------------------------------------------------
struct SelectSlot {
    fd_set* set;
    short events;
};

bool Selected(short revents, short events, bool connecting) {
    if (events & POLLIN)  // readable: data, a waiting connection, or the peer closed / reset
        return revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP);
    if (events & POLLOUT)
        return (revents & POLLOUT) && !(connecting && (revents & POLLERR));
    return (revents & POLLPRI) || (connecting && (revents & POLLERR));  // OOB, failed connect
}

// A listening socket whose connections go through a stage is readable while one is ready: its
// ready event joins the poll. Returns where it was put in fds, 0 for any other socket.
size_t WatchReadyConnections(SocketEntry& entry, std::vector<pollfd>& fds,
                             std::vector<std::shared_ptr<ListenerStage>>& stages) {
    std::shared_ptr<ListenerStage> stage;
    {
        std::lock_guard<CheckedMutex> guard(entry.lock);
        stage = entry.listenerStage;
    }
    if (!stage || stage->ReadyEvent() < 0)
        return 0;
    fds.push_back(pollfd{stage->ReadyEvent(), POLLIN, 0});
    stages.push_back(std::move(stage));
    return fds.size() - 1;
}

// ppoll that keeps the remaining time across interruptions; -1 with errno on failure.
int PollFor(std::vector<pollfd>& fds, const timeval* timeout) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline;
    if (timeout)
        deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
    for (;;) {
        timespec wait{};
        timespec* waitPtr = nullptr;
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left < 0)
                left = 0;
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
            waitPtr = &wait;
        }
        int ready = ::ppoll(fds.data(), fds.size(), waitPtr, nullptr);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// --- events ------------------------------------------------------------------------------------
class NetworkEvent : public KernelObject {};

// Whether a read of the stream would return bytes now. A one-byte peek: FIONREAD counts nothing at
// an urgent mark although the bytes after the urgent byte are there to read. A peek that finds no
// bytes takes a pending error, so while one is pending FIONREAD is asked instead; an error the
// peek meets anyway (a reset that came after the poll) goes to *error for the close report.
bool StreamBytesWaiting(int fd, short revents, int* error) {
    if (revents & POLLERR) {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    }
    char byte;
    ssize_t n;
    do
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        *error = WsaErrorFromErrno(errno);
    return n > 0;
}

// Whether a stream's close is reported now. A close (the peer's FIN, a reset: an error pending,
// or the connection gone both ways) waits until the owner has read every byte that arrived
// before it, so that a poll which reads and then closes on FD_CLOSE never drops them; Linux keeps
// those bytes readable after a reset.
bool ClosedForTheOwner(short revents, bool unreadBytes) {
    return (revents & (POLLERR | POLLHUP | POLLRDHUP)) && !unreadBytes;
}

bool IsNetworkEvent(WSAEVENT event) { return dynamic_cast<NetworkEvent*>(AsObject(event)) != nullptr; }

}  // namespace

// --- calls -------------------------------------------------------------------------------------
SOCKET socket(int af, int type, int protocol) {
    if (af != classic::kAfInet && af != AF_INET6) {
        SetLastErrorCode(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        SetLastErrorCode(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd;
    {
        std::shared_lock<std::shared_mutex> gate(g_DescriptorGate);
        fd = ::socket(af == AF_INET6 ? AF_INET6 : AF_INET, (type == SOCK_STREAM ? ::SOCK_STREAM : ::SOCK_DGRAM) | SOCK_CLOEXEC,
                      protocol);
    }
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_SOCKET;
    }
    if (type == SOCK_STREAM) {
        // A listening port with connections in TIME_WAIT can be bound again at once, as on the
        // classic platform; a port with a live listener still cannot.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    return RegisterSocket(fd, type, false, af);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    ::sockaddr_storage address;
    socklen_t length;
    if (!ToSystem(name, namelen, ref.Entry().family, &address, &length))
        return SOCKET_ERROR;
    if (::bind(ref.Fd(), reinterpret_cast<::sockaddr*>(&address), length) != 0)
        return FailErrno();
    return 0;
}

int listen(SOCKET s, int backlog) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (::listen(ref.Fd(), backlog) != 0)  // the system caps the backlog at its own limit
        return FailErrno();
    HoldSpareDescriptor(ref.Entry());
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    ref.Entry().listening = true;
    return 0;
}

namespace {

// Takes one connection waiting on a listening socket from the system and registers it as an
// established socket that remembers its peer (also *peer). INVALID_SOCKET, with the error set,
// when none can be taken.
SOCKET TakeFromSystem(SocketRef& listening, ::sockaddr_storage* peer) {
    const bool nonBlocking = listening.Entry().nonBlocking.load(std::memory_order_relaxed);
    socklen_t length = sizeof(*peer);
    int fd;
    do {
        // (A blocking accept waits outside the gate: it would hold the spare's lender up.)
        std::shared_lock<std::shared_mutex> gate(g_DescriptorGate, std::defer_lock);
        if (nonBlocking)
            gate.lock();
        fd = ::accept4(listening.Fd(), reinterpret_cast<::sockaddr*>(peer), &length,
                       SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    SOCKET accepted = RegisterSocket(fd, SOCK_STREAM, nonBlocking, listening.Entry().family);
    if (accepted == INVALID_SOCKET)
        return INVALID_SOCKET;
    SocketRef fresh(accepted);
    std::lock_guard<CheckedMutex> guard(fresh.Entry().lock);
    fresh.Entry().established = true;
    int room = sizeof(fresh.Entry().peer);
    FromSystem(*peer, reinterpret_cast<sockaddr*>(&fresh.Entry().peer), &room);
    return accepted;
}

// Connections a staged accept takes from the system at most before it looks for a ready one.
constexpr int kStagedAcceptsPerCall = 64;

// accept on a listening socket with a stage: the connections waiting in the system begin their
// stage (those that fail it at once are closed), and a connection whose stage is done, if any,
// is the one returned. A blocking listening socket takes one connection per call.
SOCKET AcceptStaged(SocketRef& listening, const std::shared_ptr<ListenerStage>& stage, sockaddr* addr,
                    int* addrlen) {
    const bool nonBlocking = listening.Entry().nonBlocking.load(std::memory_order_relaxed);
    int error = WSAEWOULDBLOCK;
    for (int i = 0; i < (nonBlocking ? kStagedAcceptsPerCall : 1); ++i) {
        ::sockaddr_storage peer{};
        const SOCKET fresh = TakeFromSystem(listening, &peer);
        if (fresh == INVALID_SOCKET) {
            error = WSAGetLastError();
            break;
        }
        if (!BeginStage(fresh, stage, peer))
            CloseSocketHandle(fresh);  // counted by the close, with the cause the stage noted
    }
    ::sockaddr_storage peer{};
    const SOCKET ready = TakeStagedConnection(*stage, &peer);
    if (ready == INVALID_SOCKET) {
        SetLastErrorCode(error);  // nothing ready: the system's answer (would block, out of descriptors)
        return INVALID_SOCKET;
    }
    FromSystem(peer, addr, addrlen);
    return ready;
}

}  // namespace

SOCKET TakeStagedConnection(ListenerStage& listener, ::sockaddr_storage* peer) {
    for (;;) {
        const SOCKET s = listener.TakeReady();
        if (s == INVALID_SOCKET)
            return INVALID_SOCKET;
        SocketRef ref(s);
        if (!ref)
            continue;  // closed meanwhile
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        SocketIo& io = ref.Entry().io;
        if (!io.staging.stage)
            continue;
        *peer = io.staging.stage->Peer();
        int room = sizeof(ref.Entry().peer);
        FromSystem(*peer, reinterpret_cast<sockaddr*>(&ref.Entry().peer), &room);
        io.staging.stage.reset();  // the owner's from here: its end is counted as any accepted connection's
        return s;
    }
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    SocketRef ref(s);
    if (!ref || !RoomForAddress(addr, addrlen))
        return INVALID_SOCKET;
    std::shared_ptr<ListenerStage> stage;
    {
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        stage = ref.Entry().listenerStage;
    }
    if (stage)
        return AcceptStaged(ref, stage, addr, addrlen);
    ::sockaddr_storage peer{};
    const SOCKET accepted = TakeFromSystem(ref, &peer);
    if (accepted != INVALID_SOCKET)
        FromSystem(peer, addr, addrlen);
    return accepted;
}

int RefuseWaitingConnections(SOCKET listening) {
    constexpr int kMostPerCall = 4096;
    SocketRef ref(listening);
    if (!ref)
        return 0;
    std::lock_guard<std::mutex> guard(g_SpareLock);
    std::unique_lock<std::shared_mutex> gate(g_DescriptorGate);
    if (g_nSpareFd < 0)
        g_nSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // descriptors may have come free
    if (g_nSpareFd < 0)
        return 0;
    ::close(g_nSpareFd);
    int refused = 0;
    while (refused < kMostPerCall) {
        pollfd waiting{ref.Fd(), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0)
            break;  // (the listening socket may be blocking: accept only what waits)
        int fd = ::accept4(ref.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        ::close(fd);
        ++refused;
    }
    g_nSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return refused;
}

namespace {

// Waits for the non-blocking connect under way on fd, at most timeoutMs (INFINITE: no limit): 0
// once connected, else the system's error number of why not (ETIMEDOUT when the time ran out).
int WaitForConnection(int fd, DWORD timeoutMs) {
    std::vector<pollfd> fds{pollfd{fd, POLLOUT, 0}};
    const timeval limit{static_cast<int32_t>(timeoutMs / 1000), static_cast<int32_t>(timeoutMs % 1000 * 1000)};
    const int ready = PollFor(fds, timeoutMs == INFINITE ? nullptr : &limit);
    if (ready < 0)
        return errno;
    if (ready == 0)
        return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

}  // namespace

int connect(SOCKET s, const sockaddr* name, int namelen) {
    SocketRef ref(s);
    ::sockaddr_storage address;
    socklen_t length;
    if (!ref || !ToSystem(name, namelen, ref.Entry().family, &address, &length))
        return SOCKET_ERROR;
    SocketEntry& entry = ref.Entry();
    int result = ::connect(ref.Fd(), reinterpret_cast<::sockaddr*>(&address), length);
    if (result != 0 && errno == EINTR) {
        // The connect goes on in the background: wait for it as a blocking call would.
        if (int error = WaitForConnection(ref.Fd(), INFINITE); error != 0)
            return Fail(WsaErrorFromErrno(error));
        result = 0;
    }
    std::lock_guard<CheckedMutex> guard(entry.lock);
    if (result == 0) {
        entry.established = true;
        return 0;
    }
    if (errno == EINPROGRESS) {
        entry.connecting = true;
        return Fail(WSAEWOULDBLOCK);
    }
    return FailErrno();
}

int ConnectWithin(SOCKET s, const sockaddr* name, int namelen, DWORD timeoutMs) {
    SocketRef ref(s);
    ::sockaddr_storage address;
    socklen_t length;
    if (!ref || !ToSystem(name, namelen, ref.Entry().family, &address, &length))
        return SOCKET_ERROR;
    SocketEntry& entry = ref.Entry();
    const bool blocking = !entry.nonBlocking.load(std::memory_order_relaxed);
    if (blocking && !SetBlocking(ref.Fd(), true))
        return FailErrno();
    int error = 0;
    if (::connect(ref.Fd(), reinterpret_cast<::sockaddr*>(&address), length) != 0)
        error = errno == EINPROGRESS || errno == EINTR ? WaitForConnection(ref.Fd(), timeoutMs) : errno;
    if (blocking)
        SetBlocking(ref.Fd(), false);
    if (error != 0) {
        SetLastErrorFromErrno(error);
        return SOCKET_ERROR;
    }
    std::lock_guard<CheckedMutex> guard(entry.lock);
    entry.established = true;
    return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0))
        return Fail(WSAEFAULT);
    ssize_t sent;
    do
        sent = ::send(ref.Fd(), buf, static_cast<size_t>(len), SystemFlags(flags) | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return FailIo(ref.Entry());
    return static_cast<int>(sent);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return recvfrom(s, buf, len, flags, nullptr, nullptr);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0))
        return Fail(WSAEFAULT);
    ::sockaddr_storage address;
    socklen_t length = 0;
    bool addressed = to && ref.Entry().type == SOCK_DGRAM;  // a stream socket ignores the address
    if (addressed && !ToSystem(to, tolen, ref.Entry().family, &address, &length))
        return SOCKET_ERROR;
    ssize_t sent;
    do
        sent = ::sendto(ref.Fd(), buf, static_cast<size_t>(len), SystemFlags(flags) | MSG_NOSIGNAL,
                        addressed ? reinterpret_cast<::sockaddr*>(&address) : nullptr, length);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return FailIo(ref.Entry());
    return static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    SocketRef ref(s);
    if (!ref || !RoomForAddress(from, fromlen))
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0))
        return Fail(WSAEFAULT);
    bool datagram = ref.Entry().type == SOCK_DGRAM;
    ::sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    ssize_t received;
    do
        received = ::recvfrom(ref.Fd(), buf, static_cast<size_t>(len),
                              SystemFlags(flags) | (datagram ? MSG_TRUNC : 0),
                              from ? reinterpret_cast<::sockaddr*>(&peer) : nullptr, from ? &length : nullptr);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return FailIo(ref.Entry());
    if (from && datagram)
        FromSystem(peer, from, fromlen);
    if (received > len)  // the datagram was longer than the buffer: its rest is lost
        return Fail(WSAEMSGSIZE);
    return static_cast<int>(received);
}

int shutdown(SOCKET s, int how) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH)
        return Fail(WSAEINVAL);
    const bool receiving = how != SD_SEND && !EndReceivingInLayer(ref.Entry(), s);
    if (how != SD_RECEIVE)
        SendTlsCloseNotify(ref.Entry(), ref.Fd(), s);
    // Bytes an overlapped write queued go out before the FIN, which then follows them.
    const bool sending = how != SD_RECEIVE && !DeferFinBehindQueue(ref.Entry());
    if (!receiving && !sending)
        return 0;
    const int systemHow = receiving && sending ? SHUT_RDWR : receiving ? SHUT_RD : SHUT_WR;
    if (::shutdown(ref.Fd(), systemHow) != 0) {
        if (errno == ENOTCONN && ref.Entry().type == SOCK_DGRAM)
            return 0;  // a datagram socket needs no connection to be shut down
        return FailErrno();
    }
    return 0;
}

int closesocket(SOCKET s) {
    {
        SocketRef ref(s);
        if (ref)
            ReleaseSpareDescriptor(ref.Entry());
    }
    return CloseSocketHandle(s);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    SystemOption option = MapOption(level, optname);
    if (option.kind == OptionKind::Unknown)
        return Fail(WSAENOPROTOOPT);
    if (!optval || optlen < 1)
        return Fail(WSAEFAULT);
    int result = 0;
    switch (option.kind) {
        case OptionKind::Flag:
        case OptionKind::Int: {
            int value;
            if (option.kind == OptionKind::Flag) {
                value = ReadFlag(optval, optlen);
            } else {
                if (optlen < static_cast<int>(sizeof(int)))
                    return Fail(WSAEFAULT);
                std::memcpy(&value, optval, sizeof(value));
            }
            result = ::setsockopt(ref.Fd(), option.level, option.name, &value, sizeof(value));
            break;
        }
        case OptionKind::Linger:
        case OptionKind::DontLinger: {
            ::linger value{};
            if (option.kind == OptionKind::Linger) {
                if (optlen < static_cast<int>(sizeof(linger)))
                    return Fail(WSAEFAULT);
                linger given;
                std::memcpy(&given, optval, sizeof(given));
                value.l_onoff = given.l_onoff;
                value.l_linger = given.l_linger;
            } else {
                value.l_onoff = !ReadFlag(optval, optlen);
            }
            result = ::setsockopt(ref.Fd(), SOL_SOCKET, SO_LINGER, &value, sizeof(value));
            break;
        }
        case OptionKind::Timeout: {
            if (optlen < static_cast<int>(sizeof(DWORD)))
                return Fail(WSAEFAULT);
            DWORD ms;
            std::memcpy(&ms, optval, sizeof(ms));
            ::timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
            result = ::setsockopt(ref.Fd(), option.level, option.name, &value, sizeof(value));
            break;
        }
        default:
            return Fail(WSAENOPROTOOPT);  // read-only options
    }
    return result == 0 ? 0 : FailErrno();
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    SystemOption option = MapOption(level, optname);
    if (option.kind == OptionKind::Unknown)
        return Fail(WSAENOPROTOOPT);
    if (!optval || !optlen)
        return Fail(WSAEFAULT);
    switch (option.kind) {
        case OptionKind::Error:
            return WriteOption(optval, optlen, PendingSocketError(ref.Fd()));
        case OptionKind::Type:
            return WriteOption(optval, optlen, ref.Entry().type);
        case OptionKind::Linger:
        case OptionKind::DontLinger: {
            ::linger value{};
            socklen_t length = sizeof(value);
            if (::getsockopt(ref.Fd(), SOL_SOCKET, SO_LINGER, &value, &length) != 0)
                return FailErrno();
            if (option.kind == OptionKind::DontLinger)
                return WriteOption(optval, optlen, static_cast<BOOL>(!value.l_onoff));
            return WriteOption(optval, optlen,
                               linger{static_cast<uint16_t>(value.l_onoff), static_cast<uint16_t>(value.l_linger)});
        }
        case OptionKind::Timeout: {
            ::timeval value{};
            socklen_t length = sizeof(value);
            if (::getsockopt(ref.Fd(), option.level, option.name, &value, &length) != 0)
                return FailErrno();
            return WriteOption(optval, optlen, static_cast<DWORD>(value.tv_sec * 1000 + value.tv_usec / 1000));
        }
        default: {
            int value = 0;
            socklen_t length = sizeof(value);
            if (::getsockopt(ref.Fd(), option.level, option.name, &value, &length) != 0)
                return FailErrno();
            if (option.kind == OptionKind::Flag)
                value = value != 0;
            return WriteOption(optval, optlen, value);
        }
    }
}

int ioctlsocket(SOCKET s, long cmd, uint32_t* argp) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (!argp)
        return Fail(WSAEFAULT);
    SocketEntry& entry = ref.Entry();
    if (cmd == classic::kFionBio) {
        std::lock_guard<CheckedMutex> guard(entry.lock);
        if (*argp == 0 && entry.eventMask != 0)
            return Fail(WSAEINVAL);  // event selection keeps a socket non-blocking
        if (!SetBlocking(ref.Fd(), *argp != 0))
            return FailErrno();
        entry.nonBlocking.store(*argp != 0, std::memory_order_relaxed);
        return 0;
    }
    if (cmd == classic::kFionRead) {
        int waiting = 0;
        if (::ioctl(ref.Fd(), FIONREAD, &waiting) != 0)
            return FailErrno();
        *argp = static_cast<uint32_t>(waiting);
        return 0;
    }
    return Fail(WSAEINVAL);
}

namespace {

// The system call that reads the address of one end of a socket: ::getsockname or ::getpeername.
using EndAddressQuery = int (*)(int, ::sockaddr*, socklen_t*);

int QueryEndAddress(SOCKET s, sockaddr* name, int* namelen, EndAddressQuery query) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (!name || !RoomForAddress(name, namelen))
        return Fail(WSAEFAULT);
    ::sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (query(ref.Fd(), reinterpret_cast<::sockaddr*>(&address), &length) != 0)
        return FailErrno();
    FromSystem(address, name, namelen);
    return 0;
}

}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return QueryEndAddress(s, name, namelen, ::getsockname); }

int getpeername(SOCKET s, sockaddr* name, int* namelen) { return QueryEndAddress(s, name, namelen, ::getpeername); }

int GetPeerAddress(SOCKET s, sockaddr_storage* address) {
    if (!address)
        return Fail(WSAEFAULT);
    {
        SocketRef ref(s);
        if (!ref)
            return SOCKET_ERROR;
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        if (ref.Entry().peer.ss_family != 0) {
            *address = ref.Entry().peer;
            return 0;
        }
    }
    int length = sizeof(*address);
    return getpeername(s, reinterpret_cast<sockaddr*>(address), &length);
}

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    const SelectSlot slots[3] = {{readfds, POLLIN | POLLRDHUP}, {writefds, POLLOUT}, {exceptfds, POLLPRI}};
    size_t total = 0;
    for (const SelectSlot& slot : slots)
        total += slot.set ? slot.set->fd_count : 0;
    if (total == 0)
        return Fail(WSAEINVAL);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
        return Fail(WSAEINVAL);

    // Every handle stays counted in until the sets are rewritten, so none can be closed and
    // reused meanwhile.
    std::vector<SocketRef> refs(total);
    std::vector<pollfd> fds(total);
    std::vector<std::shared_ptr<ListenerStage>> stages;  // kept alive while their events are polled
    std::vector<size_t> readyAt(total, 0);  // a staged listening socket's ready event in fds (0: none)
    size_t n = 0;
    for (const SelectSlot& slot : slots) {
        const SOCKET* handles = slot.set ? slot.set->fd_array : nullptr;
        for (uint32_t i = 0; slot.set && i < slot.set->fd_count; ++i, ++n) {
            if (!refs[n].Acquire(handles[i]))
                return SOCKET_ERROR;
            fds[n] = pollfd{refs[n].Fd(), slot.events, 0};
            if (slot.events & POLLIN)
                readyAt[n] = WatchReadyConnections(refs[n].Entry(), fds, stages);
        }
    }
    if (PollFor(fds, timeout) < 0)
        return FailErrno();

    int ready = 0;
    n = 0;
    for (const SelectSlot& slot : slots) {
        if (!slot.set)
            continue;
        SOCKET* handles = slot.set->fd_array;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < slot.set->fd_count; ++i, ++n) {
            bool connecting;
            {
                std::lock_guard<CheckedMutex> guard(refs[n].Entry().lock);
                connecting = refs[n].Entry().connecting;
            }
            if (Selected(fds[n].revents, slot.events, connecting) || (readyAt[n] && fds[readyAt[n]].revents & POLLIN))
                handles[kept++] = handles[i];
        }
        slot.set->fd_count = kept;
        ready += static_cast<int>(kept);
    }
    return ready;
}

uint32_t inet_addr(const char* cp) {
    ::in_addr address;
    if (!cp || ::inet_aton(cp, &address) == 0)
        return INADDR_NONE;
    return address.s_addr;
}

char* inet_ntoa(in_addr in) {
    thread_local char text[16];
    const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

bool ParseAddress(const char* text, uint16_t port, sockaddr_storage* address, int* length) {
    ::addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;  // text only: never a name lookup
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = ::SOCK_STREAM;
    ::addrinfo* found = nullptr;
    if (!text || !*text || !address || !length || ::getaddrinfo(text, nullptr, &hints, &found) != 0 || !found) {
        SetLastErrorCode(WSAEINVAL);
        return false;
    }
    ::sockaddr_storage system{};
    std::memcpy(&system, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof(system)));
    ::freeaddrinfo(found);
    std::memset(address, 0, sizeof(*address));
    *length = sizeof(*address);
    FromSystem(system, reinterpret_cast<sockaddr*>(address), length);
    if (address->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = (htons)(port);
    else
        reinterpret_cast<sockaddr_in*>(address)->sin_port = (htons)(port);
    return true;
}

bool AddressText(const sockaddr* address, int length, char* text, int size) {
    if (!text || size <= 0)
        return false;
    text[0] = 0;
    ::sockaddr_storage system;
    socklen_t systemLength;
    if (!address)
        return false;
    const int family = address->sa_family == AF_INET6 ? AF_INET6 : classic::kAfInet;
    if (!ToSystem(address, length, family, &system, &systemLength))
        return false;
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<::sockaddr*>(&system), systemLength, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0 ||
        std::strlen(host) >= static_cast<size_t>(size))
        return false;
    std::memcpy(text, host, std::strlen(host) + 1);
    return true;
}

uint16_t AddressPort(const sockaddr* address) {
    if (!address)
        return 0;
    if (address->sa_family == classic::kAfInet)
        return (ntohs)(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return (ntohs)(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

WSAEVENT WSACreateEvent() { return static_cast<k7Handle*>(new NetworkEvent); }

BOOL WSACloseEvent(WSAEVENT event) {
    if (!IsNetworkEvent(event)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return CloseHandle(event);
}

int WSAEventSelect(SOCKET s, WSAEVENT event, int32_t mask) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (mask != 0 && !IsNetworkEvent(event))
        return Fail(WSAEINVAL);
    SocketEntry& entry = ref.Entry();
    std::lock_guard<CheckedMutex> guard(entry.lock);
    // Polled clients select on every poll: a socket already non-blocking costs no system call.
    if (!entry.nonBlocking.load(std::memory_order_relaxed) && !SetBlocking(ref.Fd(), true))
        return FailErrno();
    entry.nonBlocking.store(true, std::memory_order_relaxed);
    entry.eventMask = mask;
    entry.event = event;
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT, WSANETWORKEVENTS* events) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (!events)
        return Fail(WSAEFAULT);
    std::memset(events, 0, sizeof(*events));
    SocketEntry& entry = ref.Entry();
    std::lock_guard<CheckedMutex> guard(entry.lock);
    pollfd fd{ref.Fd(), POLLIN | POLLOUT | POLLPRI | POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) < 0)
        return FailErrno();
    const short r = fd.revents;
    const int32_t mask = entry.eventMask;
    const bool stream = entry.type == SOCK_STREAM;
    int32_t found = 0;

    if (entry.connecting && (r & (POLLOUT | POLLERR | POLLHUP))) {
        entry.connecting = false;
        int error = PendingSocketError(ref.Fd());
        entry.established = error == 0;
        if (mask & FD_CONNECT) {
            found |= FD_CONNECT;
            events->iErrorCode[FD_CONNECT_BIT] = error;
        }
    }
    if (entry.listening) {
        if ((mask & FD_ACCEPT) && (r & POLLIN))
            found |= FD_ACCEPT;
    } else if (!entry.connecting && (!stream || entry.established)) {
        int peekError = 0;
        const bool waiting = (r & POLLIN) && (!stream || StreamBytesWaiting(ref.Fd(), r, &peekError));
        const short state = peekError != 0 ? static_cast<short>(r | POLLERR) : r;
        if ((mask & FD_READ) && waiting)
            found |= FD_READ;  // a stream at its end is readable but holds no bytes
        if ((mask & FD_OOB) && (state & POLLPRI))
            found |= FD_OOB;
        if ((mask & FD_WRITE) && (state & POLLOUT) && !(state & POLLERR))
            found |= FD_WRITE;
        if (stream && (mask & FD_CLOSE) && ClosedForTheOwner(state, waiting && (mask & FD_READ))) {
            found |= FD_CLOSE;
            int error = peekError;
            if (error == 0 && (state & POLLERR))
                error = PendingSocketError(ref.Fd());
            if ((state & POLLERR) && error == 0)
                error = WSAECONNRESET;
            events->iErrorCode[FD_CLOSE_BIT] = error;
        }
    }
    events->lNetworkEvents = found;
    return 0;
}

}  // namespace k7sys
