/*
 * Keeps one process-wide table that says how each client object may connect. An owner is in one of
 * three states: no entry (TLS not asked for), an entry with a context, or an entry with a null
 * context and the reason it was refused. Enable writes one of the last two, MayConnect turns away
 * only the third, and Copy and Forget carry or drop the entry with the object.
 */
#include "k7NetworkClientTls.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "k7Base/k7Error.h"
#include "k7Base/k7Net.h"
#include "sys/net/k7sysTlsContext.h"
#include "sys/os/k7sysTypes.h"

namespace k7ClientTls {
namespace {

constexpr size_t kMaxServerName = 253;  // the longest host name DNS carries

std::atomic<bool> g_bSkipVerification{false};

class Table {
public:
    // The local static is built once, on first use, even when several threads arrive together.
    static Table& Instance() {
        static Table table;
        return table;
    }
    void Set(const void* owner, Settings settings) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Settings[owner] = std::move(settings);
        m_nCount.store(m_Settings.size(), std::memory_order_relaxed);
    }
    // The caller gets its own copy, whose shared context stays valid after the entry is replaced
    // or erased.
    bool Find(const void* owner, Settings* settings) {
        // A relaxed read is enough: an owner's own thread sees at least the count its Set stored,
        // and later counts still include that entry.
        if (m_nCount.load(std::memory_order_relaxed) == 0)
            return false;
        std::lock_guard<std::mutex> guard(m_Lock);
        auto found = m_Settings.find(owner);
        if (found == m_Settings.end())
            return false;
        *settings = found->second;
        return true;
    }
    // Without this, a new object placed at a freed address would inherit the old one's settings.
    void Erase(const void* owner) {
        if (m_nCount.load(std::memory_order_relaxed) == 0)
            return;  // no object uses TLS: destructors cost no lock
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Settings.erase(owner);
        m_nCount.store(m_Settings.size(), std::memory_order_relaxed);
    }

private:
    std::mutex m_Lock;
    std::unordered_map<const void*, Settings> m_Settings;
    std::atomic<size_t> m_nCount{0};
};

void Log(const char* tag, const std::string& what, const char* file, int line, const char* function) {
    const std::string text = std::string(tag) + " " + what;
    k7Net::GetError(text.c_str(), file, line, function);
}

// Keeps the refusal as owner's settings and logs it.
bool Refuse(const void* owner, const std::string& reason, const char* tag, const char* file, int line,
            const char* function) {
    Table::Instance().Set(owner, Settings{nullptr, "", reason});
    k7Net::SetLastError(k7sys::WSAEINVAL, 0);
    Log(tag, reason, file, line, function);
    return false;
}

}  // namespace

bool Enable(const void* owner, const k7NetworkTlsClientOptions& options, const char* tag, const char* file,
            int line, const char* function) {
    // 253 characters pass and 254 are refused; a null name skips the check and is stored as empty.
    if (options.serverName && std::strlen(options.serverName) > kMaxServerName)
        return Refuse(owner, "server name longer than a host name can be", tag, file, line, function);
    // Read once, so the context and the warning below agree; a later change of the flag affects
    // only later Enable calls.
    const bool verify = !g_bSkipVerification.load();
    std::string error;
    auto context = k7sys::TlsContext::ForClient(options.caFile ? options.caFile : "", verify, &error);
    if (!context)
        return Refuse(owner, error, tag, file, line, function);
    if (!verify) {
        k7Error::SetEnv(file, line, function, K7LOG_REPORT, K7LOG_KIND_WARNING);
        k7Error::Log("%s TLS certificate verification is off (k7NetworkTlsSkipVerificationForTestsOnly)", tag);
    }
    Table::Instance().Set(owner, Settings{std::move(context), options.serverName ? options.serverName : "", ""});
    return true;
}

bool Find(const void* owner, Settings* settings) { return Table::Instance().Find(owner, settings); }

bool MayConnect(const void* owner, const char* tag, const char* file, int line, const char* function) {
    Settings settings;
    if (!Find(owner, &settings) || settings.context)
        return true;
    k7Net::SetLastError(k7sys::WSAEINVAL, 0);
    Log(tag, "TLS was asked for and its settings were refused (" + settings.refusal + "): not connected", file, line,
        function);
    return false;
}

void Copy(const void* from, const void* to) {
    Settings settings;
    // A refusal is copied too, so the copy of a refused object cannot connect either.
    if (Find(from, &settings))
        Table::Instance().Set(to, std::move(settings));
    else
        Forget(to);
}

void Forget(const void* owner) { Table::Instance().Erase(owner); }

}  // namespace k7ClientTls

void k7NetworkTlsSkipVerificationForTestsOnly(bool skip) { k7ClientTls::g_bSkipVerification.store(skip); }
