#include "k7Network/k7NetworkHTTP.h"

#include <strings.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "k7Base/k7Error.h"
#include "k7Base/k7MD5.h"
#include "k7Base/k7String.h"
#include "k7Base/k7mem.h"
#include "sys/os/k7sysClock.h"
#include "sys/os/k7sysError.h"
#include "sys/os/k7sysFile.h"
#include "sys/inet/k7sysHttp.h"
#include "sys/inet/k7sysUrl.h"

using namespace k7sys;

namespace {

constexpr uint32_t kInitialRequestFlags = 0x84480000;  // RELOAD | NO_CACHE_WRITE | KEEP_CONNECTION | NO_COOKIES
constexpr uint32_t kGetRequestFlags = 0x84080000;      // RELOAD | NO_CACHE_WRITE | NO_COOKIES
constexpr uint32_t kPostConnectFlags = 0x04400000;     // NO_CACHE_WRITE | KEEP_CONNECTION
constexpr char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr DWORD kFormHeaderLength = 49;
constexpr char kAgent[] = "Z7ODEDAZO_DAZA";
constexpr DWORD kChunkPreset = 65536;
constexpr int kResponseChunk = 1023;
constexpr char kPartialSuffix[] = ".k7part";  // a download's file beside its local path until done
constexpr uint32_t kDefaultStallMs = 30000;   // a stall tolerance of 0: libcurl's default timeouts
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint64_t kMaxResult = 0x7FFFFFFFull;  // the largest size an int result can report

// What a 32-bit size field holds for a count that may be past 32 bits: the count, or all ones.
uint32_t Saturated32(uint64_t count) { return static_cast<uint32_t>(count < kMax32 ? count : kMax32); }

// A size as a non-negative int result.
int SizeResult(uint64_t size) { return static_cast<int>(size < kMaxResult ? size : kMaxResult); }

const char* TextOr(const char* text) { return text ? text : ""; }

// True when text (null counts as empty) cannot be held whole in a field of size characters.
bool TooLong(const char* text, int size) { return k7String::Length(TextOr(text)) >= size; }

// A download writes beside its local path and replaces the file there only once it is done, so
// a failed or cancelled one leaves that file as it was (a restart starts again from 0 and needs
// no partial file). What is not a regular file (a device, a pipe) is written in place.
bool WritesInPlace(const char* localPath) {
    DWORD attributes = GetFileAttributesA(localPath);
    return attributes != INVALID_FILE_ATTRIBUTES && attributes != FILE_ATTRIBUTE_NORMAL;
}

std::string DownloadFilePath(const char* localPath) {
    return WritesInPlace(localPath) ? std::string(localPath) : std::string(localPath) + kPartialSuffix;
}

// Schemes ignore case: "HTTPS://" is as secure as "https://".
bool IsHttps(const char* scheme) { return strcasecmp(scheme, "https") == 0; }

}  // namespace

// --- construction, copies, release ---------------------------------------------------------------

k7NetworkHTTP::k7NetworkHTTP() : m_ArgList(8) {
    m_hInternet = m_hRequest = m_hConnect = m_hFile = nullptr;
    m_pReadBuf = nullptr;
    m_nReadBufSize = 0;
    m_nFileSize = m_nRecvSize = 0;
    m_nFileSize64 = m_nRecvSize64 = m_nSentSize64 = 0;
    m_nPort = 0;
    m_nLastErrorCode = 0;
    k7String::NCopy(m_szAgent, kAgent, sizeof(m_szAgent));
    std::memset(m_szUserName, 0, sizeof(m_szUserName));
    std::memset(m_szPassword, 0, sizeof(m_szPassword));
    std::memset(m_szScheme, 0, sizeof(m_szScheme));
    std::memset(m_szHostName, 0, sizeof(m_szHostName));
    std::memset(m_szPath, 0, sizeof(m_szPath));
    std::memset(m_szPostData, 0, sizeof(m_szPostData));
    m_bPostDataTooLong = 0;
    std::memset(m_szLastError, 0, sizeof(m_szLastError));
    m_dwRequestFlags = kInitialRequestFlags;
    std::memset(m_Arguments, 0, sizeof(m_Arguments));
    m_nArgumentCount = 0;
    // Not fixed before CreateMethod and the first transfer: zero.
    m_nSentSize = 0;
    m_nState = HTTP_STATE_IDLE;
    m_nFileError = 0;
    m_nReloadLimit = m_nReloadCount = m_nRestartLimit = m_nRestartCount = 0;
    m_nConnectWait = m_nRecvTimeout = m_nLastTick = m_nElapsed = m_nWaitTime = 0;
    std::memset(m_szURL, 0, sizeof(m_szURL));
    std::memset(m_szLocalPath, 0, sizeof(m_szLocalPath));
}

// A copy takes the source's settings, texts and arguments but none of what the source owns: it
// starts without handles, local file and read buffer, so each is released once only.
k7NetworkHTTP::k7NetworkHTTP(const k7NetworkHTTP& other) : k7ElementBase(other), m_ArgList(other.m_ArgList) {
    CopyFields(other);
}

k7NetworkHTTP& k7NetworkHTTP::operator=(const k7NetworkHTTP& other) {
    if (this != &other) {
        Destroy();
        k7ElementBase::operator=(other);
        m_ArgList = other.m_ArgList;
        CopyFields(other);
    }
    return *this;
}

void k7NetworkHTTP::CopyFields(const k7NetworkHTTP& o) {
    m_hInternet = m_hRequest = m_hConnect = m_hFile = nullptr;
    m_dwRequestFlags = o.m_dwRequestFlags;
    m_nPort = o.m_nPort;
    std::memcpy(m_szAgent, o.m_szAgent, sizeof(m_szAgent));
    std::memcpy(m_szUserName, o.m_szUserName, sizeof(m_szUserName));
    std::memcpy(m_szPassword, o.m_szPassword, sizeof(m_szPassword));
    std::memcpy(m_szScheme, o.m_szScheme, sizeof(m_szScheme));
    std::memcpy(m_szHostName, o.m_szHostName, sizeof(m_szHostName));
    std::memcpy(m_szPath, o.m_szPath, sizeof(m_szPath));
    std::memcpy(m_szPostData, o.m_szPostData, sizeof(m_szPostData));
    m_bPostDataTooLong = o.m_bPostDataTooLong;
    std::memcpy(m_Arguments, o.m_Arguments, sizeof(m_Arguments));
    m_nArgumentCount = o.m_nArgumentCount;
    m_pReadBuf = nullptr;
    m_nReadBufSize = 0;
    m_nSentSize = o.m_nSentSize;
    m_nState = HTTP_STATE_IDLE;
    m_nFileError = o.m_nFileError;
    m_nReloadLimit = o.m_nReloadLimit;
    m_nReloadCount = o.m_nReloadCount;
    m_nRestartLimit = o.m_nRestartLimit;
    m_nRestartCount = o.m_nRestartCount;
    m_nConnectWait = o.m_nConnectWait;
    m_nRecvTimeout = o.m_nRecvTimeout;
    m_nLastTick = o.m_nLastTick;
    m_nElapsed = o.m_nElapsed;
    m_nWaitTime = o.m_nWaitTime;
    std::memcpy(m_szURL, o.m_szURL, sizeof(m_szURL));
    std::memcpy(m_szLocalPath, o.m_szLocalPath, sizeof(m_szLocalPath));
    std::memcpy(m_szLastError, o.m_szLastError, sizeof(m_szLastError));
    m_nLastErrorCode = o.m_nLastErrorCode;
    m_nFileSize = o.m_nFileSize;
    m_nRecvSize = o.m_nRecvSize;
    m_nFileSize64 = o.m_nFileSize64;
    m_nRecvSize64 = o.m_nRecvSize64;
    m_nSentSize64 = o.m_nSentSize64;
}

k7NetworkHTTP::~k7NetworkHTTP() { Destroy(); }

void k7NetworkHTTP::CreateMethod(unsigned restartLimit, unsigned connectWait, unsigned reloadLimit,
                                 unsigned recvTimeout, unsigned bufferSize) {
    m_nRestartLimit = static_cast<int32_t>(restartLimit);
    m_nConnectWait = connectWait;
    m_nReloadLimit = static_cast<int32_t>(reloadLimit);
    m_nRecvTimeout = recvTimeout;
    m_nWaitTime = 0;
    // A second CreateMethod gives the earlier buffer back before taking the new one.
    if (m_pReadBuf) {
        k7mem::Free(m_pReadBuf, __FILE__, __LINE__);
        m_pReadBuf = nullptr;
    }
    // A size beyond the signed field cannot be held: no buffer then.
    m_nReadBufSize = bufferSize <= 0x7FFFFFFFu ? static_cast<int32_t>(bufferSize) : 0;
    if (m_nReadBufSize > 0)
        m_pReadBuf = static_cast<char*>(k7mem::Alloc(static_cast<size_t>(m_nReadBufSize), 0, 16, __FILE__, __LINE__));
    if (m_pReadBuf)
        std::memset(m_pReadBuf, 0, static_cast<size_t>(m_nReadBufSize));
    else
        m_nReadBufSize = 0;
    m_nState = HTTP_STATE_IDLE;
}

void k7NetworkHTTP::Destroy() {
    Cancel();
    CloseInternet(m_hRequest);
    // The connection handle too: left open, it would outlive the object.
    CloseInternet(m_hConnect);
    CloseInternet(m_hInternet);
    if (m_pReadBuf) {
        k7mem::Free(m_pReadBuf, __FILE__, __LINE__);
        m_pReadBuf = nullptr;
    }
    m_nReadBufSize = 0;
    std::memset(m_Arguments, 0, sizeof(m_Arguments));
    m_nArgumentCount = 0;
}

// --- small helpers -------------------------------------------------------------------------------

void k7NetworkHTTP::SetFailure(const char* text) { SetFailure(text, GetLastError()); }

void k7NetworkHTTP::SetFailure(const char* text, uint32_t code) {
    k7String::NCopy(m_szLastError, text, sizeof(m_szLastError));
    m_nLastErrorCode = code;
    if (code == ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR) {
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
        k7Error::Log("k7NetworkHTTP: %s: a redirect from https to http was refused", text);
    }
}

// A request that could not be sent: the platform's code picks the text.
void k7NetworkHTTP::SetRequestFailure() {
    switch (GetLastError()) {
        case ERROR_INTERNET_INVALID_URL: SetFailure("Cannot perform http request, The URL is invalid."); break;
        case ERROR_INTERNET_CANNOT_CONNECT:
            SetFailure("Cannot perform http request, The attempt to connect to the server failed.");
            break;
        default: SetFailure("Cannot perform http request"); break;
    }
}

// A transfer that broke off: the platform's code picks the text. A request without a handle (never
// opened, or closed by its failure) has no code of its own.
void k7NetworkHTTP::SetTransferFailure(uint32_t code) {
    switch (code) {
        case ERROR_INVALID_HANDLE: SetFailure("No request is open", code); break;
        case ERROR_INTERNET_TIMEOUT: SetFailure("The server sent nothing in time", code); break;
        default: SetFailure("The response was cut short", code); break;
    }
}

// A text that cannot be used as given: the failure is kept and logged.
void k7NetworkHTTP::Refuse(const char* operation, const char* text, uint32_t code) {
    SetFailure(text, code);
    k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
    k7Error::Log("k7NetworkHTTP::%s %s", operation, text);
}

void k7NetworkHTTP::CloseInternet(void*& handle) {
    if (handle) {
        InternetCloseHandle(handle);
        handle = nullptr;
    }
}

void k7NetworkHTTP::CloseFile() {
    if (m_hFile) {
        CloseHandle(m_hFile);
        m_hFile = nullptr;
    }
}

// TLS follows the scheme of the URL being opened: an https URL is never sent in clear (even with
// an explicit port, where the request flags keep no secure bit), and a later http URL is not
// wrapped in TLS because an earlier https URL left the bit in m_dwRequestFlags.
uint32_t k7NetworkHTTP::RequestFlags(uint32_t flags) {
    if (IsHttps(m_szScheme))
        return flags | INTERNET_FLAG_SECURE;
    return flags & ~INTERNET_FLAG_SECURE;
}

// --- URL and connections -------------------------------------------------------------------------

// libcurl's URL parser, the one the requests use, splits the URL: ParseURL names the server a GET
// of the same URL reaches, or refuses the URL (empty pieces, port 0) where no single server is
// named (user information, a bad host or port) or a piece could not be held whole.
void k7NetworkHTTP::ParseURL(char* url, char* scheme, char* host, unsigned short& port, char* path) {
    const char* u = TextOr(url);
    UrlParts parts;
    bool taken = k7String::Length(u) < kUrlPieceSize && SplitUrl(u, true, &parts) == ERROR_SUCCESS;
    for (const std::string* piece : {&parts.scheme, &parts.host, &parts.path})
        taken = taken && piece->size() < static_cast<size_t>(kUrlPieceSize);
    if (!taken) {
        for (char* piece : {scheme, host, path})
            if (piece)
                piece[0] = 0;
        port = 0;
        return;
    }
    const std::pair<char*, const std::string*> pieces[] = {{scheme, &parts.scheme}, {host, &parts.host}, {path, &parts.path}};
    for (const auto& [field, piece] : pieces)
        if (field)
            k7String::NCopy(field, piece->c_str(), kUrlPieceSize);
    if (parts.port >= 0) {  // a port named in the URL leaves the request flags as they are
        port = static_cast<unsigned short>(parts.port);
    } else if (IsHttps(parts.scheme.c_str())) {
        port = INTERNET_DEFAULT_HTTPS_PORT;
        m_dwRequestFlags |= INTERNET_FLAG_SECURE;
    } else {
        port = INTERNET_DEFAULT_HTTP_PORT;
    }
}

// Splits url into the connection's fields; false, with the failure kept and logged, when it is too
// long to be held whole.
bool k7NetworkHTTP::TakeURL(char* url) {
    if (TooLong(url, kUrlPieceSize)) {
        Refuse("Connect", "The URL is too long", ERROR_INTERNET_INVALID_URL);
        return false;
    }
    ParseURL(url, m_szScheme, m_szHostName, m_nPort, m_szPath);
    if (!m_szHostName[0]) {
        Refuse("Connect", "The URL is invalid", ERROR_INTERNET_INVALID_URL);
        return false;
    }
    return true;
}

int k7NetworkHTTP::Connect(char* url, REQUEST_METHOD method) {
    switch (method) {
        case REQUEST_METHOD_PUT: return _ConnectPUT(url);
        case REQUEST_METHOD_POST: return _ConnectPOST(url);
        case REQUEST_METHOD_NONE: return 0;
        default: return _ConnectGET(url);
    }
}

// A session whose requests wait no longer than the host's stall tolerance: to connect, for an
// answer, for each piece of a body. A tolerance of 0 sets no limit and leaves the platform's.
void* k7NetworkHTTP::OpenSession(const char* agent) {
    void* session = InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (session && m_nRecvTimeout > 0) {
        DWORD wait = m_nRecvTimeout;
        InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &wait, sizeof(wait));
        InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &wait, sizeof(wait));
        InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &wait, sizeof(wait));
    }
    return session;
}

// Each connect first closes what an earlier connection left open: overwriting the fields would
// lose those handles for good.
int k7NetworkHTTP::_ConnectGET(char*) {
    DisConnect();
    m_hInternet = OpenSession(m_szAgent);
    if (!m_hInternet) {
        SetFailure("Cannot open internet");
        return 0;
    }
    return 1;
}

int k7NetworkHTTP::_ConnectPUT(char* url) {
    const bool taken = TakeURL(url);
    DisConnect();
    if (!taken)
        return 0;
    m_hInternet = OpenSession(kAgent);
    if (!m_hInternet) {
        SetFailure("Cannot open internet");
        return 0;
    }
    m_hConnect = InternetConnectA(m_hInternet, m_szHostName, m_nPort, m_szUserName, m_szPassword,
                                  INTERNET_SERVICE_HTTP, 0, 0);
    if (!m_hConnect) {
        SetFailure("Cannot connect to internet");
        CloseInternet(m_hInternet);
        return 0;
    }
    m_hRequest = HttpOpenRequestA(m_hConnect, "PUT", m_szPath, nullptr, nullptr, nullptr, RequestFlags(0), 0);
    if (!m_hRequest) {
        m_nLastErrorCode = GetLastError();
        CloseInternet(m_hConnect);
        CloseInternet(m_hInternet);
        return 0;
    }
    return 1;
}

int k7NetworkHTTP::_ConnectPOST(char* url) {
    m_nState = HTTP_STATE_POST;
    const bool taken = TakeURL(url);
    DisConnect();
    if (!taken)
        return 0;
    m_hInternet = OpenSession(m_szAgent);
    if (!m_hInternet) {
        SetFailure("Cannot open internet");
        return 0;
    }
    m_hConnect = InternetConnectA(m_hInternet, m_szHostName, m_nPort, m_szUserName, m_szPassword,
                                  INTERNET_SERVICE_HTTP, kPostConnectFlags, 0);
    if (!m_hConnect) {
        SetFailure("Cannot connect to internet");
        CloseInternet(m_hInternet);
        return 0;
    }
    DWORD maxConnections = 40;
    InternetSetOptionA(m_hConnect, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &maxConnections, sizeof(maxConnections));
    if (InternetAttemptConnect(0) != ERROR_SUCCESS) {
        m_nLastErrorCode = GetLastError();
        CloseInternet(m_hConnect);
        CloseInternet(m_hInternet);
        return 0;
    }
    return 1;
}

void k7NetworkHTTP::_DisConnectGET() {
    CloseInternet(m_hRequest);
    CloseInternet(m_hInternet);
}

void k7NetworkHTTP::_DisConnectPUT() {
    CloseInternet(m_hRequest);
    CloseInternet(m_hConnect);
    CloseInternet(m_hInternet);
}

void k7NetworkHTTP::_DisConnectPOST() { _DisConnectPUT(); }

void k7NetworkHTTP::DisConnect() { _DisConnectPUT(); }

void k7NetworkHTTP::Cancel() {
    const bool downloading = m_nState == HTTP_STATE_DOWNLOADING;
    switch (m_nState) {
        case HTTP_STATE_DOWNLOADING: _DisConnectGET(); break;
        case HTTP_STATE_UPLOADING: _DisConnectPUT(); break;
        case HTTP_STATE_POST: _DisConnectPOST(); break;
        default: break;
    }
    CloseFile();
    if (downloading && !WritesInPlace(m_szLocalPath))  // the local path keeps what it held
        DeleteFileA(DownloadFilePath(m_szLocalPath).c_str());
    m_nState = HTTP_STATE_IDLE;
}

// --- requests ------------------------------------------------------------------------------------

int k7NetworkHTTP::SendRequestGet(char* url) {
    CloseInternet(m_hRequest);
    m_hRequest = InternetOpenUrlA(m_hInternet, TextOr(url), nullptr, 0, kGetRequestFlags, 0);
    if (!m_hRequest) {
        SetFailure("Cannot connect to internet");
        CloseInternet(m_hRequest);
        CloseInternet(m_hInternet);
        return 0;
    }
    if (m_nState == HTTP_STATE_DOWNLOADING)
        return TakeDownloadResponse();
    return 1;
}

int k7NetworkHTTP::SendRequestPost() {
    CloseInternet(m_hRequest);
    if (m_bPostDataTooLong) {  // logged by SetUpPostArguments
        SetFailure("Cannot perform http request, The form data is too long.", ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const char* acceptTypes[] = {"*/*", nullptr};
    m_hRequest = HttpOpenRequestA(m_hConnect, "POST", m_szPath, nullptr, "", acceptTypes,
                                  RequestFlags(m_dwRequestFlags), 0);
    if (!m_hRequest) {
        m_nLastErrorCode = GetLastError();
        return 0;
    }
    try {
        if (HttpSendRequestA(m_hRequest, kFormHeader, kFormHeaderLength, m_szPostData,
                             static_cast<DWORD>(k7String::Length(m_szPostData))))
            return 1;
        SetRequestFailure();
        return 0;
    } catch (...) {
        SetFailure("Memory Exception occured");
        return 0;
    }
}

// Chunks are copied whole, zero bytes included, so the result is the count of bytes the buffer
// holds. A response whose reading failed (cut short, reset, not whole within the stall tolerance)
// is no result: -1, with the reason kept; the buffer holds what did arrive. The tolerance bounds
// the whole call, so a server that drips a byte at a time cannot hold the host's thread.
int k7NetworkHTTP::RecvRequest() {
    if (!m_pReadBuf || m_nReadBufSize <= 0)  // no buffer to take anything into
        return 0;
    m_pReadBuf[0] = 0;
    int taken = 0;
    char chunk[kResponseChunk];
    const DWORD begin = GetTickCount();
    for (;;) {
        const DWORD spent = GetTickCount() - begin;
        if (spent >= StallTolerance()) {
            SetFailure("The response took longer than the stall tolerance", ERROR_INTERNET_TIMEOUT);
            return -1;
        }
        DWORD left = StallTolerance() - spent;  // no single read waits past the call's bound
        InternetSetOptionA(m_hRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &left, sizeof(left));
        DWORD n = 0;
        if (!InternetReadFile(m_hRequest, chunk, kResponseChunk, &n)) {
            DWORD error = GetLastError();
            if (error == ERROR_INTERNET_TIMEOUT && GetTickCount() - begin >= StallTolerance())
                SetFailure("The response took longer than the stall tolerance", ERROR_INTERNET_TIMEOUT);
            else
                SetTransferFailure(error);
            return -1;
        }
        // A response longer than the buffer is cut at the last chunk that fits with the terminator.
        if (n == 0 || taken + static_cast<int>(n) >= m_nReadBufSize)
            break;
        std::memcpy(m_pReadBuf + taken, chunk, n);
        taken += static_cast<int>(n);
        m_pReadBuf[taken] = 0;
    }
    m_pReadBuf[m_nReadBufSize - 1] = 0;
    return taken;
}

// --- form arguments ------------------------------------------------------------------------------

void k7NetworkHTTP::ResetArguments() {
    std::memset(m_Arguments, 0, sizeof(m_Arguments));
    m_nArgumentCount = 0;
}

// An argument over the count or the length limit is logged and dropped. Name and value go to the
// server as they are, so a name longer than its field is refused as a value is.
void k7NetworkHTTP::AddArgument(char* name, char* text) {
    bool full = m_nArgumentCount >= kMaxArguments;
    bool tooLong = TooLong(text, kTextSize) || TooLong(name, kTextSize);
    if (full) {
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
        k7Error::Log("k7NetworkHTTP::AddArgument Post Argument Count is Over..");
    }
    if (tooLong) {
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
        k7Error::Log("k7NetworkHTTP::AddArgument Post Argument String Length is Over..");
    }
    if (full || tooLong)
        return;
    POST_ARGUMENT& entry = m_Arguments[m_nArgumentCount];
    k7String::NCopy(entry.szName, TextOr(name), sizeof(entry.szName));
    k7String::NCopy(entry.szValue, TextOr(text), sizeof(entry.szValue));
    entry.bUsed = 1;
    ++m_nArgumentCount;
}

void k7NetworkHTTP::AddArgument(char* name, int value) {
    if (m_nArgumentCount >= kMaxArguments) {
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
        k7Error::Log("k7NetworkHTTP::AddArgument is Post Argument Count is Over..");
        return;
    }
    if (TooLong(name, kTextSize)) {
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
        k7Error::Log("k7NetworkHTTP::AddArgument Post Argument String Length is Over..");
        return;
    }
    POST_ARGUMENT& entry = m_Arguments[m_nArgumentCount];
    k7String::NCopy(entry.szName, TextOr(name), sizeof(entry.szName));
    k7String::Format(entry.szValue, sizeof(entry.szValue), "%d", value);
    entry.bUsed = 1;
    ++m_nArgumentCount;
}

// curl_easy_escape encodes every byte but the unreserved ones (letters, digits, "-._~"), so "&",
// "=", "+" and "%" in a value reach the server as part of it.
void k7NetworkHTTP::AddEscapedArgument(char* name, const char* value) {
    const char* raw = TextOr(value);
    char* escaped = curl_easy_escape(nullptr, raw, static_cast<int>(k7String::Length(raw)));
    if (!escaped) {
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
        k7Error::Log("k7NetworkHTTP::AddEscapedArgument cannot encode the value");
        return;
    }
    AddArgument(name, escaped);
    curl_free(escaped);
}

// Arguments joined past the 1024-character field are not sent cut: the text stays empty, the
// join is logged, and SendRequestPost fails until a join fits again.
void k7NetworkHTTP::SetUpPostArguments() {
    m_szPostData[0] = 0;
    bool whole = true;
    for (int i = 0; i < m_nArgumentCount && whole; ++i) {
        const char* pieces[] = {m_Arguments[i].szName, "=", m_Arguments[i].szValue,
                                i + 1 < m_nArgumentCount ? "&" : ""};
        for (const char* piece : pieces)
            whole = whole && k7String::NConcat(m_szPostData, piece, sizeof(m_szPostData));
    }
    m_bPostDataTooLong = whole ? 0 : 1;
    if (whole)
        return;
    m_szPostData[0] = 0;
    k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, K7LOG_ERROR);
    k7Error::Log("k7NetworkHTTP::SetUpPostArguments Post Data Length is Over..");
}

void k7NetworkHTTP::ConvertMD5(char* out, char* text) {
    UINT128 digest{};
    const char* t = TextOr(text);
    k7MD5::Gen(t, static_cast<size_t>(k7String::Length(t)), &digest);
    k7MD5::GetMD5String(out, &digest);
}

int k7NetworkHTTP::IsInternetConnect() {
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0);
}

int k7NetworkHTTP::_CheckType(char* text) {
    if (!text || k7String::Length(text) < 9)
        return 1;
    return std::strncmp(text + 5, "html", 4) == 0 ? 0 : 1;
}

// --- download ------------------------------------------------------------------------------------

void k7NetworkHTTP::TimeStep() {
    DWORD now = GetTickCount();
    m_nElapsed = now - m_nLastTick;
    m_nWaitTime += m_nElapsed;
}

// The milliseconds without progress a transfer tolerates; 0 given to CreateMethod means libcurl's
// default, not "none".
uint32_t k7NetworkHTTP::StallTolerance() const { return m_nRecvTimeout ? m_nRecvTimeout : kDefaultStallMs; }

// The sizes are counted in 64 bits; the 32-bit fields a host may read follow them, all ones once
// a count no longer fits.
void k7NetworkHTTP::SetFileSize(uint64_t size) {
    m_nFileSize64 = size;
    m_nFileSize = Saturated32(size);
}

void k7NetworkHTTP::AddReceived(uint64_t bytes) {
    m_nRecvSize64 += bytes;
    m_nRecvSize = Saturated32(m_nRecvSize64);
}

void k7NetworkHTTP::AddSent(uint64_t bytes) {
    m_nSentSize64 += bytes;
    m_nSentSize = Saturated32(m_nSentSize64);
}

int k7NetworkHTTP::DownStart(char* url, char* localPath) {
    if (m_nState == HTTP_STATE_DOWNLOADING)
        return -2;
    const bool restarting = m_nState == HTTP_STATE_RELOAD;
    // A restart opens the kept URL and path again: one that its field cannot hold whole is refused.
    if (!restarting && TooLong(url, kTextSize)) {
        Refuse("DownStart", "The URL is too long", ERROR_INTERNET_INVALID_URL);
        m_nState = HTTP_STATE_DOWNLOAD_FAILED;
        return -1;
    }
    if (!restarting && TooLong(localPath, kTextSize)) {
        Refuse("DownStart", "The local path is too long", ERROR_FILENAME_EXCED_RANGE);
        m_nState = HTTP_STATE_DOWNLOAD_FAILED;
        return -3;
    }
    SetFileSize(0);
    m_nRecvSize64 = m_nRecvSize = 0;
    if (!restarting) {
        k7String::NCopy(m_szURL, TextOr(url), sizeof(m_szURL));
        k7String::NCopy(m_szLocalPath, TextOr(localPath), sizeof(m_szLocalPath));
    }
    m_nWaitTime = 0;
    m_nLastTick = GetTickCount();
    if (!_ConnectGET(url)) {
        for (;;) {
            // The wait before the first retry sleeps until about m_nConnectWait milliseconds have
            // passed (never spinning the host's thread); each step adds only the time since the
            // previous one.
            for (;;) {
                TimeStep();
                m_nLastTick += m_nElapsed;
                if (m_nWaitTime > m_nConnectWait)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_nConnectWait - m_nWaitTime + 1));
            }
            if (++m_nRestartCount > m_nRestartLimit) {
                m_nRestartCount = 0;
                m_nState = HTTP_STATE_DOWNLOAD_FAILED;
                return -1;
            }
            m_hInternet = OpenSession(m_szAgent);
            if (!m_hInternet)
                SetFailure("Cannot open internet");
            m_nLastTick = GetTickCount();
            if (m_hInternet)
                break;
        }
    }
    HANDLE file = CreateFileA(DownloadFilePath(m_szLocalPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetFailure("Cannot create the local file");
        m_hFile = nullptr;
        m_nState = HTTP_STATE_DOWNLOAD_FAILED;
        return -3;
    }
    m_hFile = file;
    m_nRestartCount = 0;
    // A restart keeps its count: set back here, the restart limit would never be reached and a
    // server that always stalls would be asked again for ever.
    if (!restarting)
        m_nReloadCount = 0;
    m_nState = HTTP_STATE_DOWNLOADING;
    m_nWaitTime = 0;
    m_nLastTick = GetTickCount();
    return SizeResult(m_nFileSize64);
}

// Called when a download's request has been opened: an error status fails the download (the body
// is an error page, not the file), and the expected size comes from the response's length.
int k7NetworkHTTP::TakeDownloadResponse() {
    DWORD status = 0, length = sizeof(status);
    HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr);
    if (status < 200 || status >= 300) {
        k7String::Format(m_szLastError, sizeof(m_szLastError), "HTTP status %u", status);
        m_nLastErrorCode = status;
        FailDownload(-5);
        return 0;
    }
    // No length (a chunked body): 0, and the end of the body ends the download. A length past 32
    // bits is kept whole: the download is done only when all of it is written.
    char text[32];
    length = sizeof(text);
    if (HttpQueryInfoA(m_hRequest, HTTP_QUERY_CONTENT_LENGTH, text, &length, nullptr))
        SetFileSize(std::strtoull(text, nullptr, 10));
    return 1;
}

int k7NetworkHTTP::DownFile() {
    if (m_nState != HTTP_STATE_DOWNLOADING)
        return m_nState;
    if (!m_pReadBuf) {
        k7Error::SetEnv(nullptr, __LINE__, __PRETTY_FUNCTION__, K7LOG_ASSERT);
        k7Error::Log("Asserted : %s", "m_pReadBuf");
        SetFailure("No read buffer", ERROR_NOT_ENOUGH_MEMORY);
        return FailDownload(-5);  // nothing can be read without the buffer
    }
    DWORD available = kChunkPreset;
    if (!InternetQueryDataAvailable(m_hRequest, &available, 0, 0)) {
        // Nothing has arrived yet, or no request is open: no data available (-4). The transfer
        // itself failed (a reset, a cut body): reading failed (-5).
        DWORD error = GetLastError();
        if (!m_hRequest)  // why no request is open was kept when opening it failed
            return Stall(-4, m_nLastErrorCode ? 0 : ERROR_INVALID_HANDLE);
        return error == ERROR_IO_PENDING ? Stall(-4, ERROR_INTERNET_TIMEOUT) : Stall(-5, error);
    }
    if (available == 0)
        return EndOfBody();
    DWORD want = available < static_cast<DWORD>(m_nReadBufSize) ? available : static_cast<DWORD>(m_nReadBufSize);
    DWORD read = 0;
    if (!InternetReadFile(m_hRequest, m_pReadBuf, want, &read))
        return Stall(-5, GetLastError());
    if (read == 0)
        return Stall(-5, ERROR_INTERNET_CONNECTION_ABORTED);
    DWORD written = 0;
    if (!WriteFile(m_hFile, m_pReadBuf, read, &written, nullptr)) {
        SetFailure("Cannot write the local file");
        return FailDownload(-6);
    }
    AddReceived(written);
    m_nWaitTime = 0;
    m_nLastTick = GetTickCount();
    if (m_nFileSize64 != m_nRecvSize64)
        return m_nState;
    return FinishDownload();
}

// The body has ended. Without a length from the response, what arrived is the file; with one, a
// shorter body is a failed read.
int k7NetworkHTTP::EndOfBody() {
    if (m_nFileSize64 != 0 && m_nFileSize64 != m_nRecvSize64)
        return Stall(-5, ERROR_INTERNET_CONNECTION_ABORTED);
    SetFileSize(m_nRecvSize64);
    return FinishDownload();
}

// The whole file has arrived: it takes the place of what the local path held.
int k7NetworkHTTP::FinishDownload() {
    _DisConnectGET();
    CloseFile();
    if (!WritesInPlace(m_szLocalPath) &&
        !MoveFileExA(DownloadFilePath(m_szLocalPath).c_str(), m_szLocalPath, MOVEFILE_REPLACE_EXISTING)) {
        SetFailure("Cannot replace the local file");
        DeleteFileA(DownloadFilePath(m_szLocalPath).c_str());
        m_nState = HTTP_STATE_DOWNLOAD_FAILED;
        m_nFileError = -6;
        return m_nState;
    }
    m_nRestartCount = 0;
    m_nReloadCount = 0;
    m_nState = HTTP_STATE_DOWNLOAD_DONE;
    return m_nState;
}

int k7NetworkHTTP::FailDownload(int code) {
    Cancel();
    m_nState = HTTP_STATE_DOWNLOAD_FAILED;
    m_nFileError = code;
    return m_nState;
}

// reason: the platform's code for why no progress was made; 0 keeps the reason already stored.
int k7NetworkHTTP::Stall(int code, uint32_t reason) {
    TimeStep();
    if (m_nWaitTime <= StallTolerance()) {
        m_nLastTick = GetTickCount();
        return m_nState;
    }
    Cancel();
    bool restart;
    if (code == -5) {
        restart = ReloadCheck() != 0;
    } else {
        restart = ++m_nReloadCount <= m_nReloadLimit;
        if (restart)
            m_nState = HTTP_STATE_RELOAD;
    }
    if (!restart) {
        if (reason)
            SetTransferFailure(reason);
        m_nState = HTTP_STATE_DOWNLOAD_FAILED;
        m_nFileError = code;
        return m_nState;
    }
    DownStart(m_szURL, m_szLocalPath);
    // The restart opens the request for the kept URL itself, so data flows again without the host.
    if (m_nState == HTTP_STATE_DOWNLOADING)
        SendRequestGet(m_szURL);
    return m_nState;
}

int k7NetworkHTTP::ReloadCheck() {
    if (++m_nReloadCount > m_nReloadLimit)
        return 0;
    m_nState = HTTP_STATE_RELOAD;
    return 1;
}

int k7NetworkHTTP::RestartCheck() { return ++m_nRestartCount <= m_nRestartLimit ? 1 : 0; }

// --- upload --------------------------------------------------------------------------------------

int k7NetworkHTTP::UpStart(char* url, char* localPath) {
    if (m_nState == HTTP_STATE_UPLOADING)
        return -7;
    SetFileSize(0);
    m_nRecvSize64 = m_nRecvSize = 0;
    // The local file first: without it nothing is sent (an empty PUT would empty the server's
    // copy), and a missing file is not created.
    void* file = OpenUploadFile(localPath);
    if (!file) {
        m_nState = HTTP_STATE_UPLOAD_FAILED;
        return -3;
    }
    if (!_ConnectPUT(url)) {
        CloseHandle(file);
        m_nState = HTTP_STATE_UPLOAD_FAILED;
        return -1;
    }
    if (!HttpSendRequestA(m_hRequest, nullptr, 0, nullptr, 0)) {
        // Not sent, or the server answered before taking the body (a refused upload).
        SetRequestFailure();
        DWORD status = 0, length = sizeof(status);
        if (HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr)) {
            k7String::Format(m_szLastError, sizeof(m_szLastError), "HTTP status %u", status);
            m_nLastErrorCode = status;
        }
        CloseHandle(file);
        m_nState = HTTP_STATE_UPLOAD_FAILED;
        return -7;
    }
    m_nState = HTTP_STATE_UPLOADING;
    m_hFile = file;
    m_nSentSize64 = m_nSentSize = 0;
    return SizeResult(m_nFileSize64);
}

// Opens an existing local file for an upload and takes its size (64 bits); null, with the failure
// kept, when there is none.
void* k7NetworkHTTP::OpenUploadFile(char* localPath) {
    HANDLE file = CreateFileA(TextOr(localPath), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetFailure("Cannot open local file");
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        SetFailure("Cannot open local file");
        CloseHandle(file);
        return nullptr;
    }
    SetFileSize(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    return file;
}

int k7NetworkHTTP::FailUpload(int result) {
    Cancel();
    m_nState = HTTP_STATE_UPLOAD_FAILED;
    return result;
}

// The server's answer to a finished upload: 2xx accepts it; any other status refuses it.
bool k7NetworkHTTP::RequestAccepted() {
    if (!HttpEndRequestA(m_hRequest, nullptr, 0, 0)) {
        SetRequestFailure();
        return false;
    }
    DWORD status = 0, length = sizeof(status);
    HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr);
    if (status >= 200 && status < 300)
        return true;
    k7String::Format(m_szLastError, sizeof(m_szLastError), "HTTP status %u", status);
    m_nLastErrorCode = status;
    return false;
}

// Every failure keeps its reason before Cancel closes the handles.
int k7NetworkHTTP::UpFile() {
    if (m_nState != HTTP_STATE_UPLOADING)
        return m_nState;
    DWORD available = kChunkPreset;
    if (!InternetQueryDataAvailable(m_hRequest, &available, 0, 0)) {
        SetRequestFailure();
        return FailUpload(-9);
    }
    // Never more than the buffer, nor past the size announced by UpStart.
    DWORD want = available < static_cast<DWORD>(m_nReadBufSize) ? available : static_cast<DWORD>(m_nReadBufSize);
    if (want > m_nFileSize64 - m_nSentSize64)
        want = static_cast<DWORD>(m_nFileSize64 - m_nSentSize64);
    DWORD read = 0;
    if (!m_pReadBuf || !ReadFile(m_hFile, m_pReadBuf, want, &read, nullptr)) {
        SetFailure("Cannot read the local file", m_pReadBuf ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
        return FailUpload(-5);
    }
    if (want > 0 && read == 0) {  // the local file ended before its size: it shrank meanwhile
        SetFailure("Cannot read the local file", ERROR_HANDLE_EOF);
        return FailUpload(-5);
    }
    DWORD written = 0;
    if (!InternetWriteFile(m_hRequest, m_pReadBuf, read, &written)) {
        SetRequestFailure();
        return FailUpload(-6);
    }
    AddSent(written);
    if (m_nSentSize64 == m_nFileSize64) {
        // Done only once the server has answered the whole body, and accepted it.
        if (!RequestAccepted())
            return FailUpload(-6);
        _DisConnectGET();
        CloseFile();
        m_nState = HTTP_STATE_UPLOAD_DONE;
    }
    return m_nState;
}

// --- others --------------------------------------------------------------------------------------

int k7NetworkHTTP::CheckFile(char*) {
    // A session or request still open would be lost when the field is overwritten.
    CloseInternet(m_hRequest);
    CloseInternet(m_hInternet);
    m_hInternet = InternetOpenA(m_szAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!m_hInternet) {
        SetFailure("Cannot open internet");
        return 0;
    }
    CloseInternet(m_hRequest);
    CloseInternet(m_hInternet);
    return 1;
}

int k7NetworkHTTP::DeleteFile(char*) { return 1; }
