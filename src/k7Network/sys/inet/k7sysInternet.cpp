#include "sys/inet/k7sysInternet.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <new>

#include "sys/os/k7sysError.h"

namespace k7sys {

namespace {
// libcurl's global set-up, once per process, before the first handle.
void InitCurlOnce() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the later ones wait for it to finish.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

BOOL Refuse(DWORD* done) {
    // The count is cleared as well, so a caller that looks only at it sees no bytes moved.
    if (done)
        *done = 0;
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return 0;
}
}  // namespace

BOOL InternetObject::InternetRead(void*, DWORD, DWORD* done) { return Refuse(done); }
BOOL InternetObject::InternetWrite(const void*, DWORD, DWORD* done) { return Refuse(done); }
BOOL InternetObject::QueryDataAvailable(DWORD* available) { return Refuse(available); }
BOOL InternetObject::OnClose() { return 1; }

BOOL InternetObject::SetOption(DWORD, DWORD) {
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return 0;
}

BOOL InternetSession::SetOption(DWORD option, DWORD value) {
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT: connectTimeoutMs = value; return 1;
        case INTERNET_OPTION_RECEIVE_TIMEOUT: receiveTimeoutMs = value; return 1;
        case INTERNET_OPTION_SEND_TIMEOUT: return 1;  // sends are bounded by the receive timeout
        case INTERNET_OPTION_CALL_TIME_LIMIT: callTimeLimitMs = value; return 1;
        default: return InternetObject::SetOption(option, value);
    }
}

// dynamic_cast gives null for a null pointer and for an object of another kind, so callers need
// just one check.
InternetObject* AsInternet(HINTERNET h) { return dynamic_cast<InternetObject*>(AsObject(h)); }

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy, const char*, DWORD flags) {
    InitCurlOnce();
    auto* session = new (std::nothrow) InternetSession;
    if (!session) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A std::string must not be built from a null pointer, so a missing agent or proxy becomes an
    // empty string.
    session->agent = agent ? agent : "";
    session->accessType = accessType;
    session->proxy = proxy ? proxy : "";
    session->flags = flags;
    return static_cast<k7Handle*>(session);
}

HINTERNET InternetConnectA(HINTERNET h, const char* server, INTERNET_PORT port, const char* user,
                           const char* password, DWORD service, DWORD flags, ULONG_PTR) {
    auto* session = dynamic_cast<InternetSession*>(AsInternet(h));
    if (!session || !server || !*server) {
        // A good session with a null or empty server is a URL error; anything that is not a
        // session is a handle error.
        SetLastError(session ? ERROR_INTERNET_INVALID_URL : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    switch (service) {
        case INTERNET_SERVICE_HTTP: return HttpConnect(session, server, port, user, password, flags);
        case INTERNET_SERVICE_FTP: return FtpConnect(session, server, port, user, password, flags);
        default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

BOOL InternetCloseHandle(HINTERNET h) {
    InternetObject* object = AsInternet(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Must run before CloseHandle, while the object still exists to finish its work.
    BOOL finished = object->OnClose();
    // CloseHandle stands left of && so that it runs even when OnClose returned 0; the other way
    // round, a failed finish would leave the handle open.
    return CloseHandle(h) && finished;
}

BOOL InternetReadFile(HINTERNET h, void* buffer, DWORD length, DWORD* done) {
    InternetObject* object = AsInternet(h);
    return object ? object->InternetRead(buffer, length, done) : Refuse(done);
}

BOOL InternetWriteFile(HINTERNET h, const void* buffer, DWORD length, DWORD* done) {
    InternetObject* object = AsInternet(h);
    return object ? object->InternetWrite(buffer, length, done) : Refuse(done);
}

BOOL InternetQueryDataAvailable(HINTERNET h, DWORD* available, DWORD, ULONG_PTR) {
    InternetObject* object = AsInternet(h);
    return object ? object->QueryDataAvailable(available) : Refuse(available);
}

BOOL InternetSetOptionA(HINTERNET h, DWORD option, void* buffer, DWORD length) {
    InternetObject* object = AsInternet(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The value is read as a DWORD below, so the buffer must be present and exactly that size.
    if (!buffer || length != sizeof(DWORD)) {
        SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return 0;
    }
    return object->SetOption(option, *static_cast<const DWORD*>(buffer));
}

DWORD InternetAttemptConnect(DWORD) { return ERROR_SUCCESS; }

BOOL InternetGetConnectedState(DWORD* flags, DWORD) {
    bool connected = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        // The list has an entry per interface address, and the walk ends at the first one that
        // qualifies.
        for (ifaddrs* i = list; i && !connected; i = i->ifa_next) {
            bool up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) && !(i->ifa_flags & IFF_LOOPBACK);
            // ifa_addr may be null, and link-layer entries have other families, so an interface
            // without an IP address does not count.
            bool ip = i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6);
            connected = up && ip;
        }
        // The list exists only when getifaddrs succeeded; on failure the answer stays offline.
        freeifaddrs(list);
    }
    if (flags)
        *flags = connected ? INTERNET_CONNECTION_LAN : INTERNET_CONNECTION_OFFLINE;
    return connected ? 1 : 0;
}

}  // namespace k7sys
