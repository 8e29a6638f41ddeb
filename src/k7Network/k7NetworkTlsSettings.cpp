/*
 * Keeps the TLS choices for server contexts in one table and turns them into TLS listeners when a
 * server starts. SetCertificate and SetHandshakeLimits fill a context's entry, Bind copies that
 * entry to a handler, and ApplyToListener picks from the copy what one listening socket gets.
 * Settings therefore have to be in place before Bind, and Bind has to come before ApplyToListener.
 */
#include "k7NetworkTlsSettings.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "k7Base/k7Error.h"
#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysTlsListener.h"

namespace {

struct ServerTls {
    std::shared_ptr<k7sys::TlsContext> every;                     // every listening address
    std::map<int, std::shared_ptr<k7sys::TlsContext>> byListener;  // one address (wins over every)
    // An address missing from byListener follows every, so plain on purpose needs a mark of its
    // own.
    bool clearedByListener[256] = {};                              // one address plain on purpose
    uint32_t timeoutMs = k7sys::kDefaultTlsHandshakeTimeoutMs;
    uint32_t maxInProgress = k7sys::kDefaultTlsMaxHandshakes;
};

struct Table {
    std::mutex mutex;  // guards both maps
    std::unordered_map<const void*, ServerTls> byContext;
    std::unordered_map<const void*, ServerTls> byHandler;
};

Table& Settings() {
    static Table* table = new Table;  // never destroyed: a context may be released during exit
    return *table;
}

void LogRefused(const char* what, const std::string& reason) {
    k7Error::SetEnv(__FILE__, __LINE__, "k7NetworkServerContext::SetTlsCertificate", K7LOG_ERROR);
    k7Error::Log("[k7NetworkServerContext::SetTlsCertificate] %s: %s", what, reason.c_str());
}

}  // namespace

// The files are loaded before the table is locked, so a refused certificate leaves the earlier
// settings as they were and slow file reads hold up no other caller.
int k7NetworkTlsSettings::SetCertificate(const void* context, int listener, const char* certChainPemFile,
                                         const char* keyPemFile, const char* clientCaFile) {
    std::shared_ptr<k7sys::TlsContext> tls;
    if (certChainPemFile || keyPemFile) {
        if (!certChainPemFile || !keyPemFile) {
            LogRefused(certChainPemFile ? certChainPemFile : keyPemFile, "a certificate chain needs its key");
            return 0;
        }
        std::string error;
        tls = k7sys::TlsContext::ForServer(certChainPemFile, keyPemFile, clientCaFile ? clientCaFile : "", &error);
        if (!tls) {
            LogRefused(certChainPemFile, error);
            return 0;
        }
    }
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    ServerTls& server = table.byContext[context];
    // A negative listener drops the choices made for single addresses, so the common certificate
    // has to be set first: setting 3 and then -1 leaves address 3 with the common one.
    if (listener < 0) {
        server.every = std::move(tls);
        server.byListener.clear();
        std::fill(std::begin(server.clearedByListener), std::end(server.clearedByListener), false);
    } else if (listener < 256) {
        // Reads tls before the move below empties it.
        server.clearedByListener[listener] = !tls;
        if (tls)
            server.byListener[listener] = std::move(tls);
        else
            server.byListener.erase(listener);
    } else {
        return 0;
    }
    return 1;
}

void k7NetworkTlsSettings::SetHandshakeLimits(const void* context, uint32_t timeoutMs, uint32_t maxInProgress) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    ServerTls& server = table.byContext[context];
    // Zero brings back the default.
    server.timeoutMs = timeoutMs != 0 ? timeoutMs : k7sys::kDefaultTlsHandshakeTimeoutMs;
    server.maxInProgress = maxInProgress != 0 ? maxInProgress : k7sys::kDefaultTlsMaxHandshakes;
}

void k7NetworkTlsSettings::Forget(const void* context) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.byContext.erase(context);
}

// The handler gets its own copy: later changes to the context reach it only through another Bind,
// and Forget leaves it in place.
void k7NetworkTlsSettings::Bind(const void* context, const void* handler) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.byContext.find(context);
    if (found != table.byContext.end())
        table.byHandler[handler] = found->second;
}

void k7NetworkTlsSettings::Unbind(const void* handler) {
    Table& table = Settings();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.byHandler.erase(handler);
}

void k7NetworkTlsSettings::ApplyToListener(const void* handler, int index, k7SocketHandle listening) {
    std::shared_ptr<k7sys::TlsListener> listener;
    {
        Table& table = Settings();
        std::lock_guard<std::mutex> guard(table.mutex);
        auto found = table.byHandler.find(handler);
        if (found == table.byHandler.end())
            return;
        const ServerTls& server = found->second;
        auto one = server.byListener.find(index);
        // The address's own certificate wins, then its plain mark, then the common one. With A for
        // every address, B for 5 and 2 cleared, index 5 gets B, 2 stays plain and 7 gets A.
        std::shared_ptr<k7sys::TlsContext> context = one != server.byListener.end() ? one->second
                                                     : index < 256 && server.clearedByListener[index] ? nullptr
                                                                                                     : server.every;
        if (!context)
            return;
        listener = std::make_shared<k7sys::TlsListener>(std::move(context), server.timeoutMs, server.maxInProgress);
    }
    // The table's mutex is already released here, so other callers do not wait for this call.
    k7sys::SetListenerTls(listening, std::move(listener));
}
