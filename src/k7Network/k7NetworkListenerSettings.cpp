#include "k7NetworkListenerSettings.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "k7Base/k7Error.h"
#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysWebSocketListener.h"

namespace {

constexpr int kListeners = 256;  // listening addresses one OnCreate takes at most (a uint8_t count)

// One setting for every listening address, and per address where the host set one there (it
// wins, and a null value there turns the setting off for that address alone).
template <class T>
struct PerListener {
    std::shared_ptr<T> every;
    std::map<int, std::shared_ptr<T>> byListener;

    // A negative index replaces the common value and drops the individual ones, so the order of
    // calls matters. Set(2, A) then Set(-1, B) leaves B for address 2, while Set(-1, B) then
    // Set(2, A) leaves A there.
    void Set(int listener, std::shared_ptr<T> value) {
        if (listener < 0) {
            every = std::move(value);
            byListener.clear();
        } else {
            byListener[listener] = std::move(value);
        }
    }
    // The test is whether an entry exists, not whether its pointer is set: a stored null has to
    // come back as null instead of falling through to the common value.
    std::shared_ptr<T> For(int listener) const {
        auto one = byListener.find(listener);
        return one != byListener.end() ? one->second : every;
    }
};

struct ServerSettings {
    PerListener<k7sys::TlsContext> tls;
    PerListener<const k7sys::AddressList> proxyFrom;
    uint32_t handshakeTimeoutMs = k7sys::kDefaultTlsHandshakeTimeoutMs;
    uint32_t maxInProgress = k7sys::kDefaultTlsMaxHandshakes;
    uint32_t maxPerAddress = 0;  // 0: the TLS listener's default share of maxInProgress
    uint32_t headerTimeoutMs = k7sys::kDefaultProxyHeaderTimeoutMs;
    uint32_t idleTimeoutMs = 0;
    PerListener<const k7sys::WebSocketEndpoint> webSocket;
    uint32_t upgradeTimeoutMs = k7sys::kDefaultWebSocketUpgradeTimeoutMs;
    uint32_t maxUpgrades = k7sys::kDefaultWebSocketMaxUpgrades;
    k7sys::WebSocketFramer::Limits frameLimits;
};

// The keys are bare addresses and are not dereferenced here. An entry has to be erased when its
// object goes, or a new object at the same address would inherit the old settings.
struct Table {
    std::mutex mutex;  // guards both maps
    std::unordered_map<const void*, ServerSettings> byContext;
    std::unordered_map<const void*, ServerSettings> byHandler;
};

Table& Settings() {
    static Table* table = new Table;  // never destroyed: a context may be released during exit
    return *table;
}

// The reason goes in as an argument and not as the format, so a percent sign in a path or list is
// printed as it is. The recorded source line is the one in this helper; the call name tells which
// setter refused.
void LogRefused(const char* call, const char* what, const std::string& reason) {
    k7Error::SetEnv(__FILE__, __LINE__, call, K7LOG_ERROR);
    k7Error::Log("[%s] %s: %s", call, what, reason.c_str());
}

// The context's settings, made on first use; under the table's mutex.
ServerSettings& Of(Table& table, const void* context) { return table.byContext[context]; }

}  // namespace

int k7NetworkListenerSettings::SetCertificate(const void* context, int listener, const char* certChainPemFile,
                                              const char* keyPemFile, const char* clientCaFile) {
    constexpr const char* kCall = "k7NetworkServerContext::SetTlsCertificate";
    // Only the upper bound is refused: 255 is the last single address, and any negative index
    // passes on to mean all of them.
    if (listener >= kListeners)
        return 0;
    std::shared_ptr<k7sys::TlsContext> tls;
    // With both names null the block is skipped and tls stays null, which is stored below as "no
    // TLS". One name without the other is refused.
    if (certChainPemFile || keyPemFile) {
        if (!certChainPemFile || !keyPemFile) {
            LogRefused(kCall, certChainPemFile ? certChainPemFile : keyPemFile, "a certificate chain needs its key");
            return 0;
        }
        std::string error;
        // The files are loaded before the mutex is taken, so slow disk access does not hold up
        // other threads, and a failure returns with the earlier setting still in place.
        tls = k7sys::TlsContext::ForServer(certChainPemFile, keyPemFile, clientCaFile ? clientCaFile : "", &error);
        if (!tls) {
            LogRefused(kCall, certChainPemFile, error);
            return 0;
        }
    }
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    Of(table, context).tls.Set(listener, std::move(tls));
    return 1;
}

// Both limits are written on each call, and zero selects the default. A call with (5000, 0) sets
// the time-out to 5000 and puts the handshake count back to its default, even if an earlier call
// had changed it.
void k7NetworkListenerSettings::SetHandshakeLimits(const void* context, uint32_t timeoutMs, uint32_t maxInProgress) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    ServerSettings& server = Of(table, context);
    server.handshakeTimeoutMs = timeoutMs != 0 ? timeoutMs : k7sys::kDefaultTlsHandshakeTimeoutMs;
    server.maxInProgress = maxInProgress != 0 ? maxInProgress : k7sys::kDefaultTlsMaxHandshakes;
}

void k7NetworkListenerSettings::SetHandshakesPerAddress(const void* context, uint32_t maxPerAddress) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    Of(table, context).maxPerAddress = maxPerAddress;
}

int k7NetworkListenerSettings::SetProxyProtocol(const void* context, int listener, const char* trustedFrom) {
    if (listener >= kListeners)
        return 0;
    std::shared_ptr<const k7sys::AddressList> list;
    // Null and "" both leave list null, which switches the header off for the chosen address.
    // Other text has to parse completely before the table is touched.
    if (trustedFrom && *trustedFrom) {
        std::string bad;
        if (!(list = k7sys::ParseBalancerList(trustedFrom, &bad))) {
            LogRefused("k7NetworkServerContext::SetProxyProtocol", "not an address or network", "\"" + bad + "\"");
            return 0;
        }
    }
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    Of(table, context).proxyFrom.Set(listener, std::move(list));
    return 1;
}

void k7NetworkListenerSettings::SetProxyHeaderTimeout(const void* context, uint32_t timeoutMs) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    Of(table, context).headerTimeoutMs = timeoutMs != 0 ? timeoutMs : k7sys::kDefaultProxyHeaderTimeoutMs;
}

void k7NetworkListenerSettings::SetIdleTimeout(const void* context, uint32_t timeoutMs) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    Of(table, context).idleTimeoutMs = timeoutMs;
}

int k7NetworkListenerSettings::SetWebSocket(const void* context, int listener, const char* path, const char* origins,
                                            const char* subprotocol) {
    if (listener >= kListeners)
        return 0;
    std::shared_ptr<const k7sys::WebSocketEndpoint> endpoint;
    if (path) {
        auto made = std::make_shared<k7sys::WebSocketEndpoint>();
        std::string bad;
        if (!k7sys::MakeWebSocketEndpoint(path, origins ? origins : "", subprotocol ? subprotocol : "", made.get(), &bad)) {
            LogRefused("k7NetworkServerContext::SetWebSocket", "not a path, an origin or a subprotocol", "\"" + bad + "\"");
            return 0;
        }
        endpoint = std::move(made);
    }
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    Of(table, context).webSocket.Set(listener, std::move(endpoint));
    return 1;
}

void k7NetworkListenerSettings::SetWebSocketLimits(const void* context, uint32_t upgradeTimeoutMs, uint32_t maxUpgrades,
                                                   uint32_t maxMessageBytes) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    ServerSettings& server = Of(table, context);
    server.upgradeTimeoutMs = upgradeTimeoutMs != 0 ? upgradeTimeoutMs : k7sys::kDefaultWebSocketUpgradeTimeoutMs;
    server.maxUpgrades = maxUpgrades != 0 ? maxUpgrades : k7sys::kDefaultWebSocketMaxUpgrades;
    server.frameLimits.maxMessage = maxMessageBytes != 0 ? maxMessageBytes : k7sys::WebSocketFramer::Limits{}.maxMessage;
}

// Erases the context's own entry only; a copy already bound to a handler stays until Unbind.
void k7NetworkListenerSettings::Forget(const void* context) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.byContext.erase(context);
}

void k7NetworkListenerSettings::Bind(const void* context, const void* handler) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.byContext.find(context);
    // A context without settings gets no handler entry made here. Otherwise the whole entry is
    // copied, replacing an earlier copy for the same handler.
    if (found != table.byContext.end())
        table.byHandler[handler] = found->second;
}

void k7NetworkListenerSettings::Unbind(const void* handler) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.byHandler.erase(handler);
}

void k7NetworkListenerSettings::ApplyToListener(const void* handler, int index, k7SocketHandle listening, void* port) {
    std::shared_ptr<k7sys::ListenerStage> stage;
    {
        Table& table = Settings();
        std::lock_guard<std::mutex> guard(table.mutex);
        auto found = table.byHandler.find(handler);
        if (found == table.byHandler.end())
            return;
        const ServerSettings& server = found->second;
        k7sys::SetIdleTimeout(port, server.idleTimeoutMs);  // the server's, on its port
        std::shared_ptr<k7sys::TlsContext> context = server.tls.For(index);
        std::shared_ptr<const k7sys::AddressList> proxyFrom = server.proxyFrom.For(index);
        std::shared_ptr<const k7sys::WebSocketEndpoint> endpoint = server.webSocket.For(index);
        if (!context && !proxyFrom && !endpoint)
            return;
        std::shared_ptr<k7sys::TlsListener> tls;
        if (context)
            tls = std::make_shared<k7sys::TlsListener>(std::move(context), server.handshakeTimeoutMs, server.maxInProgress,
                                                      server.maxPerAddress);
        std::shared_ptr<k7sys::WebSocketListener> webSocket;
        if (endpoint)
            webSocket = std::make_shared<k7sys::WebSocketListener>(*endpoint, server.frameLimits, server.upgradeTimeoutMs,
                                                                   server.maxUpgrades);
        stage = std::make_shared<k7sys::ListenerStage>(std::move(tls), std::move(proxyFrom), std::move(webSocket),
                                                       server.headerTimeoutMs, server.maxInProgress);
    }
    k7sys::SetListenerStage(listening, port, std::move(stage));
}
