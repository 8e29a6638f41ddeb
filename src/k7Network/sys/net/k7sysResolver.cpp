/*
 * Resolves a host name off the caller's thread, so that the caller can stop waiting at a deadline.
 * The constructor either answers at once (bad input, a literal address, too many lookups) or
 * starts a detached thread that runs LookUp. Both share a State through a shared_ptr, so the
 * Resolver may be destroyed while its lookup still runs. Wait sleeps until done is set, then hands
 * out the result.
 */
#include "sys/net/k7sysResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "sys/os/k7sysError.h"

namespace k7sys {

struct Resolver::State {
    std::string host;
    uint16_t port = 0;
    ResolverForTesting resolver = nullptr;  // null: getaddrinfo

    std::mutex lock;
    std::condition_variable answered;
    bool done = false;      // guarded by lock
    int error = 0;          // guarded by lock
    Addresses addresses;    // guarded by lock
};

namespace {

std::atomic<Resolver::ResolverForTesting> g_ResolverForTesting{nullptr};
// Lookup threads now running, over all Resolvers; the constructor claims a place and the thread
// gives it back.
std::atomic<int> g_nRunning{0};

void SetPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = (htons)(port);
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = (htons)(port);
}

// The system's records are laid out as the layer's (k7NetworkExport.h), families included.
int LookUpWithSystem(const char* host, Resolver::Addresses* out) {
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = ::SOCK_STREAM;  // one record per address
    ::addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host, nullptr, &hints, &found);
    // These results say that the name has no usable address; other failures are reported as worth
    // another try.
    if (result == EAI_NONAME || result == EAI_NODATA || result == EAI_FAMILY)
        return WSAHOST_NOT_FOUND;
    if (result != 0)
        return WSATRY_AGAIN;
    for (::addrinfo* entry = found; entry && out->size() < Resolver::kMostAddresses; entry = entry->ai_next) {
        // The length is checked before the copy below, which must fit into a sockaddr_storage.
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        out->push_back(address);
    }
    ::freeaddrinfo(found);
    return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

int LookUpForTesting(Resolver::ResolverForTesting resolver, const char* host, Resolver::Addresses* out) {
    sockaddr_storage given[Resolver::kMostAddresses] = {};
    const int count = resolver(host, given, Resolver::kMostAddresses);
    // The reported count is capped at the array's size, and a negative one yields no addresses.
    // Entries left zeroed fail the family test.
    for (int i = 0; i < count && i < Resolver::kMostAddresses; ++i)
        if (given[i].ss_family == AF_INET || given[i].ss_family == AF_INET6)
            out->push_back(given[i]);
    return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

void LookUp(const std::shared_ptr<Resolver::State>& state) {
    Resolver::Addresses addresses;
    // Runs without the lock, since it may take long and Wait must be able to time out meanwhile.
    // The lock is taken only to publish the result.
    const int error = state->resolver ? LookUpForTesting(state->resolver, state->host.c_str(), &addresses)
                                      : LookUpWithSystem(state->host.c_str(), &addresses);
    for (sockaddr_storage& address : addresses)
        SetPort(address, state->port);
    std::lock_guard<std::mutex> guard(state->lock);
    state->error = error;
    state->addresses = std::move(addresses);
    state->done = true;
    state->answered.notify_all();
}

// Takes no lock: the constructor calls it only where no lookup thread is running on this state.
void Answer(Resolver::State& state, int error) {
    state.error = error;
    state.done = true;
}

}  // namespace

Resolver::Resolver(const char* host, uint16_t port) : m_pState(std::make_shared<State>()) {
    State& state = *m_pState;
    state.port = port;
    const size_t length = host ? std::strlen(host) : 0;
    if (length == 0 || length > kLongestHost) {
        Answer(state, WSAEINVAL);  // refused whole, never cut
        return;
    }
    sockaddr_storage address{};
    int addressLength = 0;
    // Text that ParseAddress accepts needs neither a thread nor a place among the running lookups.
    if (ParseAddress(host, port, &address, &addressLength)) {
        state.addresses.push_back(address);
        Answer(state, 0);
        return;
    }
    state.host.assign(host, length);
    // Read once per Resolver, so a later replacement does not affect a lookup already set up.
    state.resolver = g_ResolverForTesting.load();
    // Adding before testing makes the claim one atomic step: fetch_add returns the count before
    // this one, so of two callers racing for the last place only one sees kMostRunning - 1. The
    // other gives its claim back.
    if (g_nRunning.fetch_add(1) >= kMostRunning) {
        g_nRunning.fetch_sub(1);
        Answer(state, WSATRY_AGAIN);
        return;
    }
    try {
        // The lambda holds its own shared_ptr, which keeps the lock, the condition and the host
        // text alive for a detached thread.
        std::thread([shared = m_pState]() mutable {
            LookUp(shared);
            shared.reset();  // before the count: a thread counted out holds nothing any more
            g_nRunning.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started to return the place, so it is returned here; otherwise each
        // failure would lower the limit for good.
        g_nRunning.fetch_sub(1);
        Answer(state, WSATRY_AGAIN);
    }
}

Resolver::~Resolver() = default;  // the thread holds its own share of the state

int Resolver::Wait(Clock::time_point deadline, Addresses* addresses) {
    State& state = *m_pState;
    std::unique_lock<std::mutex> guard(state.lock);
    // The predicate is tested before sleeping, so an answer already there is returned even when
    // the deadline has passed. It also guards against spurious wake-ups.
    if (!state.answered.wait_until(guard, deadline, [&state] { return state.done; }))
        return WSAETIMEDOUT;
    if (state.error == 0 && addresses)
        *addresses = state.addresses;
    return state.error;
}

void Resolver::ReplaceResolverForTesting(ResolverForTesting resolver) { g_ResolverForTesting.store(resolver); }

int Resolver::RunningForTesting() { return g_nRunning.load(); }

}  // namespace k7sys
