#include "sys/inet/k7sysFtp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "sys/os/k7sysClock.h"
#include "sys/os/k7sysError.h"
#include "sys/inet/k7sysFtpListing.h"

namespace k7sys {

namespace {

constexpr long kDefaultConnectTimeoutMs = 30000;
constexpr DWORD kDefaultStallMs = 60000;       // a transfer that moves nothing this long fails
constexpr size_t kReadAheadLimit = 64 * 1024;  // download bytes held before libcurl is paused
// Upper bound on one wait in Pump, and so on how late a stall is noticed.
constexpr long kPollMs = 50;
// What one find may hold: a server's listing past these bounds is refused, not kept growing.
constexpr size_t kListingLimit = 4u << 20;  // bytes of listing text
constexpr size_t kFindEntryLimit = 65536;   // entries kept (those matching the search)

// Several libcurl codes share one WinINet code. What has no case here, such as a refused command
// or a failed write callback, becomes ERROR_INTERNET_EXTENDED_ERROR, so a caller that knows a
// closer reason has to report that one instead.
DWORD InternetErrorFrom(CURLcode code) {
    switch (code) {
        case CURLE_OK: return ERROR_SUCCESS;
        case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_LOGIN_DENIED: return ERROR_INTERNET_LOGIN_FAILURE;
        case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_ABORTED_BY_CALLBACK: return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INTERNET_EXTENDED_ERROR;  // the server refused or answered oddly
    }
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return 0;
}

// A path with a control character could smuggle a second command onto the control connection.
bool IsSafePath(const std::string& path) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // count as a control character.
    return std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

class FtpFile;

// One logged-in FTP connection: the libcurl handles, the working directory, the open file.
class FtpConnection : public InternetObject {
public:
    FtpConnection(const InternetSession& session, const char* server, INTERNET_PORT port, const char* user,
                  const char* password, DWORD flags);
    ~FtpConnection() override;

    // The constructor cannot report a handle that failed to be created, so FtpConnect asks here
    // before the first request.
    bool Valid() const { return m_pEasy && m_pMulti; }
    bool Busy() const;  // sets ERROR_FTP_TRANSFER_IN_PROGRESS when a file is open
    BOOL Login();

    const std::string& WorkingDirectory() const { return m_WorkingDirectory; }
    // The absolute form of path, resolved against the working directory.
    std::string Resolve(const char* path) const;

    // Sets the handle up for one request on an absolute path, with the callbacks' owner.
    void Prepare(const std::string& absolutePath);
    CURL* Easy() { return m_pEasy; }
    void SetQuote(const std::vector<std::string>& commands);

    // Blocking request: the result of the whole transfer.
    CURLcode Run();
    // Stream form: Start, then Pump until a condition holds or the transfer is done, then Stop.
    void Start();
    void Pump(const std::function<bool()>& satisfied);
    CURLcode Stop();
    bool Done() const { return m_bDone; }
    CURLcode Result() const { return m_Result; }
    // A reply on the control connection; bytes moving on the data connection are seen by Pump.
    void NoteActivity() { m_bActivity = true; }
    long ResponseCode();
    // INTERNET_OPTION_CALL_TIME_LIMIT: the calls from now on end within value ms (0: no limit).
    BOOL SetOption(DWORD option, DWORD value) override;

    void Attach(FtpFile* file) { m_pFile = file; }
    void Detach() { m_pFile = nullptr; }

    // Server replies of the running request, one line each.
    const std::vector<std::string>& Replies() const { return m_Replies; }
    void SetWorkingDirectory(const std::string& directory) { m_WorkingDirectory = directory; }

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }
    std::string UrlFor(const std::string& absolutePath) const;
    void CollectDone();
    curl_off_t BytesMoved() const;

    CURL* m_pEasy = nullptr;
    CURLM* m_pMulti = nullptr;
    curl_slist* m_pQuote = nullptr;
    std::string m_Origin;  // "ftp://host:port"
    std::string m_User;
    std::string m_Password;
    std::string m_Proxy;
    DWORD m_nAccessType;
    DWORD m_nFlags;
    long m_nConnectTimeoutMs;
    DWORD m_nStallMs;
    bool m_bHasDeadline = false;
    DWORD m_nDeadline = 0;  // tick by which every call must have ended (m_bHasDeadline)
    std::string m_WorkingDirectory;
    std::vector<std::string> m_Replies;
    FtpFile* m_pFile = nullptr;
    bool m_bAdded = false;
    bool m_bDone = false;
    bool m_bActivity = false;
    CURLcode m_Result = CURLE_OK;
};

// An open remote file: the download's read-ahead buffer or the upload's pending bytes.
class FtpFile : public InternetObject {
public:
    FtpFile(FtpConnection* connection, bool writing) : m_pConnection(connection), m_bWriting(writing) {}
    ~FtpFile() override { OnClose(); }

    // Sets the request's callbacks and starts it; false (last error set) when the server refused.
    bool Begin(DWORD flags);
    BOOL InternetRead(void* buffer, DWORD length, DWORD* done) override;
    BOOL InternetWrite(const void* buffer, DWORD length, DWORD* done) override;
    BOOL QueryDataAvailable(DWORD* available) override;
    BOOL OnClose() override;
    // The connection goes away first: abort the transfer.
    void Abandon();

private:
    static size_t OnDownload(char* data, size_t size, size_t count, void* self);
    static size_t OnUpload(char* data, size_t size, size_t count, void* self);
    size_t Buffered() const { return m_Buffer.size() - m_nHead; }
    void Resume();
    BOOL FailFromTransfer();

    // Null once the stream is closed or its connection is gone; read, write and query then fail
    // with ERROR_INTERNET_OPERATION_CANCELLED.
    FtpConnection* m_pConnection;
    bool m_bWriting;
    bool m_bStarted = false;    // libcurl has asked for or delivered data: the server accepted
    // Set when a callback told libcurl to pause; the transfer then stands still until it is
    // resumed.
    bool m_bPaused = false;
    bool m_bFinishing = false;  // upload: no more data comes
    std::string m_Buffer;       // download: received, not yet read; upload: given, not yet taken
    // Bytes of m_Buffer before this offset are used up, so taking data moves a number and not the
    // rest of the buffer.
    size_t m_nHead = 0;
};

// The entries of one find.
class FtpFind : public InternetObject {
public:
    // A find holds its entries and no pointer to the connection, so it goes on working after the
    // connection is closed.
    std::vector<FtpEntry> m_Entries;
    size_t m_nNext = 0;
};

// ---- connection -------------------------------------------------------------------------------

FtpConnection::FtpConnection(const InternetSession& session, const char* server, INTERNET_PORT port,
                             const char* user, const char* password, DWORD flags)
    : m_User(user ? user : ""),
      m_Password(password ? password : ""),
      m_Proxy(session.proxy),
      m_nAccessType(session.accessType),
      m_nFlags(flags),
      m_nConnectTimeoutMs(session.connectTimeoutMs ? long(session.connectTimeoutMs) : kDefaultConnectTimeoutMs),
      m_nStallMs(session.receiveTimeoutMs ? session.receiveTimeoutMs : kDefaultStallMs) {
    std::string host = server;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";  // an IPv6 literal
    m_Origin = "ftp://" + host + ":" + std::to_string(port ? port : INTERNET_DEFAULT_FTP_PORT);
    m_pEasy = curl_easy_init();
    m_pMulti = curl_multi_init();
    SetOption(INTERNET_OPTION_CALL_TIME_LIMIT, session.callTimeLimitMs);  // the login's bound
}

BOOL FtpConnection::SetOption(DWORD option, DWORD value) {
    if (option != INTERNET_OPTION_CALL_TIME_LIMIT)
        return InternetObject::SetOption(option, value);
    m_bHasDeadline = value != 0;
    m_nDeadline = GetTickCount() + value;
    return 1;
}

FtpConnection::~FtpConnection() {
    // The stream is cut loose first, since Abandon still calls Stop on this connection. The easy
    // handle has to leave the multi handle before either is cleaned up, and the command list goes
    // last because the easy handle points to it.
    if (m_pFile)
        m_pFile->Abandon();
    if (m_bAdded)
        Stop();
    if (m_pMulti)
        curl_multi_cleanup(m_pMulti);  // closes the cached control connection (QUIT)
    if (m_pEasy)
        curl_easy_cleanup(m_pEasy);
    curl_slist_free_all(m_pQuote);
}

// A true result also sets the last error, so callers can return at once.
bool FtpConnection::Busy() const {
    if (!m_pFile)
        return false;
    SetLastError(ERROR_FTP_TRANSFER_IN_PROGRESS);
    return true;
}

std::string FtpConnection::Resolve(const char* path) const {
    if (!path || !*path)
        return m_WorkingDirectory;
    if (path[0] == '/')
        return path;
    // From /pub, a.txt becomes /pub/a.txt; from / it becomes /a.txt, without a second slash.
    std::string base = m_WorkingDirectory;
    if (base.empty() || (base.back() != '/' && base.back() != '\\'))
        base += '/';
    return base + path;
}

// libcurl reads the URL's path as relative to the login directory; a leading "%2F" makes it
// absolute. Each segment is escaped so that any name travels unchanged.
std::string FtpConnection::UrlFor(const std::string& absolutePath) const {
    // Slashes between segments stay plain and only the names are escaped: /pub/a b.txt gives the
    // origin followed by /%2Fpub/a%20b.txt. A trailing slash leaves an empty last segment, so the
    // URL still ends in a slash and names a directory.
    std::string url = m_Origin + "/";
    std::string rest = absolutePath;
    if (!rest.empty() && rest[0] == '/') {
        url += "%2F";
        rest.erase(0, 1);
    }
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
        std::string segment = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (char* escaped = curl_easy_escape(m_pEasy, segment.c_str(), static_cast<int>(segment.size()))) {
            url += escaped;
            curl_free(escaped);
        }
        if (slash == std::string::npos)
            break;
        url += '/';
        start = slash + 1;
    }
    return url;
}

void FtpConnection::Prepare(const std::string& absolutePath) {
    curl_easy_reset(m_pEasy);  // keeps the connection cache of the multi handle
    curl_slist_free_all(m_pQuote);
    m_pQuote = nullptr;
    m_Replies.clear();
    curl_easy_setopt(m_pEasy, CURLOPT_URL, UrlFor(absolutePath).c_str());
    curl_easy_setopt(m_pEasy, CURLOPT_USERNAME, m_User.c_str());
    curl_easy_setopt(m_pEasy, CURLOPT_PASSWORD, m_Password.c_str());
    curl_easy_setopt(m_pEasy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(m_pEasy, CURLOPT_NOSIGNAL, 1L);
    // A call that ran out of time does not wait for a resolver thread that is still looking.
    curl_easy_setopt(m_pEasy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(m_pEasy, CURLOPT_CONNECTTIMEOUT_MS, m_nConnectTimeoutMs);
    curl_easy_setopt(m_pEasy, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((m_nStallMs + 999) / 1000));
    curl_easy_setopt(m_pEasy, CURLOPT_HEADERFUNCTION, &FtpConnection::OnHeader);
    curl_easy_setopt(m_pEasy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_pEasy, CURLOPT_WRITEFUNCTION, &FtpConnection::Discard);
    if (!(m_nFlags & INTERNET_FLAG_PASSIVE))
        curl_easy_setopt(m_pEasy, CURLOPT_FTPPORT, "-");
    if (m_nAccessType == INTERNET_OPEN_TYPE_DIRECT)
        curl_easy_setopt(m_pEasy, CURLOPT_PROXY, "");
    else if (m_nAccessType == INTERNET_OPEN_TYPE_PROXY)
        curl_easy_setopt(m_pEasy, CURLOPT_PROXY, m_Proxy.c_str());
}

void FtpConnection::SetQuote(const std::vector<std::string>& commands) {
    // The commands run in list order. NOBODY below keeps libcurl from moving any file data after
    // them.
    for (const std::string& command : commands)
        m_pQuote = curl_slist_append(m_pQuote, command.c_str());
    curl_easy_setopt(m_pEasy, CURLOPT_QUOTE, m_pQuote);
    curl_easy_setopt(m_pEasy, CURLOPT_NOBODY, 1L);
}

size_t FtpConnection::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* connection = static_cast<FtpConnection*>(self);
    // The data has no terminating null, so its length comes from size * count. Line ends are
    // stripped here, so readers of Replies get bare text.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    connection->m_Replies.push_back(std::move(line));
    connection->NoteActivity();
    return size * count;
}

void FtpConnection::Start() {
    m_bDone = false;
    m_Result = CURLE_OK;
    m_bAdded = curl_multi_add_handle(m_pMulti, m_pEasy) == CURLM_OK;
    // A handle that cannot be added counts as a finished, failed transfer, so Pump returns at once
    // and Run reports the failure without a special case.
    if (!m_bAdded) {
        m_bDone = true;
        m_Result = CURLE_FAILED_INIT;
    }
}

void FtpConnection::CollectDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_pMulti, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_pEasy) {
            m_bDone = true;
            // Copied out because the message is valid only until Stop removes the handle.
            m_Result = message->data.result;
        }
    }
}

// Bytes of the running transfer either way, as libcurl counts them on the data connection.
curl_off_t FtpConnection::BytesMoved() const {
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(m_pEasy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(m_pEasy, CURLINFO_SIZE_UPLOAD_T, &up);
    return down + up;
}

// A stall is a time without any activity: no reply and no byte moved. A call past its deadline
// (INTERNET_OPTION_CALL_TIME_LIMIT) ends the same way, however much is moving.
void FtpConnection::Pump(const std::function<bool()>& satisfied) {
    DWORD idleSince = GetTickCount();
    curl_off_t moved = BytesMoved();
    m_bActivity = false;
    while (!m_bDone) {
        int running = 0;
        if (curl_multi_perform(m_pMulti, &running) != CURLM_OK) {
            m_bDone = true;
            m_Result = CURLE_FAILED_INIT;
            break;
        }
        CollectDone();
        if (m_bDone || satisfied())
            break;
        DWORD now = GetTickCount();
        curl_off_t movedNow = BytesMoved();
        if (m_bActivity || movedNow != moved) {
            idleSince = now;
            moved = movedNow;
            m_bActivity = false;
        } else if (now - idleSince >= m_nStallMs) {
            m_bDone = true;
            m_Result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        if (m_bHasDeadline && static_cast<int32_t>(now - m_nDeadline) >= 0) {
            m_bDone = true;
            m_Result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_multi_poll(m_pMulti, nullptr, 0, kPollMs, nullptr);
    }
}

// May be called again after the transfer is out. For a transfer cut short it returns the CURLE_OK
// that Start set, so a caller who needs the verdict has to pump to the end first.
CURLcode FtpConnection::Stop() {
    if (m_bAdded)
        curl_multi_remove_handle(m_pMulti, m_pEasy);
    m_bAdded = false;
    m_bDone = true;
    return m_Result;
}

CURLcode FtpConnection::Run() {
    Start();
    // The condition is never met, so Pump returns only when the transfer has finished, failed or
    // stalled.
    Pump([] { return false; });
    return Stop();
}

long FtpConnection::ResponseCode() {
    long code = 0;
    curl_easy_getinfo(m_pEasy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// A request without a transfer: libcurl logs in (when it has no live connection), reads the
// login directory with PWD, and stops.
BOOL FtpConnection::Login() {
    Prepare("/");
    curl_easy_setopt(m_pEasy, CURLOPT_NOBODY, 1L);
    CURLcode result = Run();
    if (result != CURLE_OK)
        return Fail(InternetErrorFrom(result));
    // The string belongs to the easy handle, so it is copied before the next request. When no
    // directory is reported, / is the start.
    char* entry = nullptr;
    curl_easy_getinfo(m_pEasy, CURLINFO_FTP_ENTRY_PATH, &entry);
    m_WorkingDirectory = entry && *entry ? entry : "/";
    return 1;
}

FtpConnection* AsConnection(HINTERNET h) {
    auto* connection = dynamic_cast<FtpConnection*>(AsInternet(h));
    if (!connection)
        SetLastError(AsInternet(h) ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
    return connection;
}

// The connection for a call on path: null (last error set) when the handle, the path or the
// connection's state does not allow the call.
FtpConnection* ConnectionFor(HINTERNET h, const char* path) {
    FtpConnection* connection = AsConnection(h);
    if (!connection || connection->Busy())
        return nullptr;
    if (!path || !*path || !IsSafePath(path)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return connection;
}

// Runs commands on the control connection; true when the server accepted every one.
BOOL RunCommands(FtpConnection* connection, const std::vector<std::string>& commands) {
    // The path only fills the URL; the commands bring their own. The server's answers stay
    // readable through Replies until the next Prepare.
    connection->Prepare("/");
    connection->SetQuote(commands);
    CURLcode result = connection->Run();
    return result == CURLE_OK ? 1 : Fail(InternetErrorFrom(result));
}

// ---- file stream ------------------------------------------------------------------------------

bool FtpFile::Begin(DWORD flags) {
    CURL* easy = m_pConnection->Easy();
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, (flags & FTP_TRANSFER_TYPE_ASCII) ? 1L : 0L);
    if (m_bWriting) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &FtpFile::OnUpload);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
    } else {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FtpFile::OnDownload);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    }
    m_pConnection->Start();
    // The first callback is the earliest sign that the server accepted the file. An empty download
    // may end without one, and its CURLE_OK then counts as opened too.
    m_pConnection->Pump([this] { return m_bStarted; });
    if (m_pConnection->Done() && m_pConnection->Result() != CURLE_OK) {
        SetLastError(InternetErrorFrom(m_pConnection->Stop()));
        return false;
    }
    return true;
}

size_t FtpFile::OnDownload(char* data, size_t size, size_t count, void* self) {
    auto* file = static_cast<FtpFile*>(self);
    file->m_bStarted = true;
    // The test comes before the append, so the buffer may pass the limit by up to one chunk: with
    // 65535 bytes held, the next chunk is still taken whole.
    if (file->Buffered() >= kReadAheadLimit) {
        file->m_bPaused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again after the resume
    }
    // Used bytes are cut away only when they make up at least half of the buffer, which keeps the
    // copying small next to the data read. In a buffer of 100 bytes an offset of 40 stays and one
    // of 50 is removed.
    if (file->m_nHead > 0 && file->m_nHead >= file->m_Buffer.size() / 2) {
        file->m_Buffer.erase(0, file->m_nHead);
        file->m_nHead = 0;
    }
    file->m_Buffer.append(data, size * count);
    return size * count;
}

size_t FtpFile::OnUpload(char* data, size_t size, size_t count, void* self) {
    auto* file = static_cast<FtpFile*>(self);
    file->m_bStarted = true;
    size_t take = std::min(size * count, file->Buffered());
    if (take > 0) {
        std::memcpy(data, file->m_Buffer.data() + file->m_nHead, take);
        file->m_nHead += take;
        return take;
    }
    // Returning 0 tells libcurl that the upload is over, so it is right only during the close.
    // Between two writes an empty buffer pauses the transfer instead.
    if (file->m_bFinishing)
        return 0;  // end of the upload
    file->m_bPaused = true;
    return CURL_READFUNC_PAUSE;
}

void FtpFile::Resume() {
    if (!m_bPaused)
        return;
    // Cleared before the call, because curl_easy_pause may run the callback at once and the
    // callback may pause the transfer again.
    m_bPaused = false;
    curl_easy_pause(m_pConnection->Easy(), CURLPAUSE_CONT);
}

BOOL FtpFile::FailFromTransfer() {
    CURLcode result = m_pConnection ? m_pConnection->Result() : CURLE_ABORTED_BY_CALLBACK;
    // A transfer that ended with CURLE_OK while the caller still had bytes to write is reported as
    // an aborted connection.
    return Fail(result == CURLE_OK ? ERROR_INTERNET_CONNECTION_ABORTED : InternetErrorFrom(result));
}

// Fills the buffer as far as the file goes: fewer bytes only at its end. 0 bytes: end of file.
BOOL FtpFile::InternetRead(void* buffer, DWORD length, DWORD* done) {
    if (done)
        *done = 0;
    if (m_bWriting || !m_pConnection || !buffer || !done)
        return m_pConnection ? Fail(ERROR_INVALID_PARAMETER) : FailFromTransfer();
    DWORD copied = 0;
    while (copied < length) {
        // Held bytes go out before the end of the transfer is looked at. What arrived before a
        // failure is still delivered, and the error shows on the first read that gets nothing.
        if (Buffered() > 0) {
            size_t take = std::min<size_t>(length - copied, Buffered());
            std::memcpy(static_cast<char*>(buffer) + copied, m_Buffer.data() + m_nHead, take);
            m_nHead += take;
            copied += static_cast<DWORD>(take);
            continue;
        }
        if (m_pConnection->Done())
            break;
        // The buffer is empty here, so a download paused at the limit has room again.
        Resume();
        m_pConnection->Pump([this] { return Buffered() > 0; });
    }
    *done = copied;
    if (copied == 0 && m_pConnection->Done() && m_pConnection->Result() != CURLE_OK)
        return FailFromTransfer();
    return 1;
}

// Returns once libcurl has taken every byte (or the transfer has failed).
BOOL FtpFile::InternetWrite(const void* buffer, DWORD length, DWORD* done) {
    if (done)
        *done = 0;
    if (!m_bWriting || !m_pConnection || (!buffer && length) || !done)
        return m_pConnection ? Fail(ERROR_INVALID_PARAMETER) : FailFromTransfer();
    if (m_pConnection->Done())
        return FailFromTransfer();
    // The previous write left the buffer empty, so replacing it loses nothing. The bytes are
    // copied, and the pump below runs until OnUpload has taken them all.
    m_Buffer.assign(static_cast<const char*>(buffer), length);
    m_nHead = 0;
    Resume();
    m_pConnection->Pump([this] { return Buffered() == 0; });
    *done = static_cast<DWORD>(m_nHead);
    m_Buffer.clear();
    // Reset only after the count for the caller has been taken from it.
    m_nHead = 0;
    // The transfer ended before all bytes were taken; *done still tells how many libcurl took.
    if (*done < length)
        return FailFromTransfer();
    return 1;
}

BOOL FtpFile::QueryDataAvailable(DWORD* available) {
    if (!available)
        return Fail(ERROR_INVALID_PARAMETER);
    *available = 0;
    if (m_bWriting || !m_pConnection)
        return m_pConnection ? Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE) : FailFromTransfer();
    // Pumps only when nothing is held, so the answer covers what is buffered now and not the rest
    // of the file. Success with 0 means the end of the file.
    if (Buffered() == 0 && !m_pConnection->Done()) {
        Resume();
        m_pConnection->Pump([this] { return Buffered() > 0; });
    }
    if (Buffered() == 0 && m_pConnection->Done() && m_pConnection->Result() != CURLE_OK)
        return FailFromTransfer();
    *available = static_cast<DWORD>(std::min<size_t>(Buffered(), 0xFFFFFFFFu));
    return 1;
}

// An upload is finished (end of data, then the server's verdict); a download not read to its
// end is dropped.
BOOL FtpFile::OnClose() {
    if (!m_pConnection)
        return 1;
    FtpConnection* connection = m_pConnection;
    // Both sides of the link are cleared first, so a second call, such as the destructor's, finds
    // no connection and does nothing.
    m_pConnection = nullptr;
    connection->Detach();
    CURLcode result = CURLE_OK;
    if (m_bWriting) {
        // Set before the resume, so the next OnUpload returns 0 and does not pause again. The
        // server confirms an upload only after its end, so a host learns from the close whether
        // the file was stored.
        m_bFinishing = true;
        m_Buffer.clear();
        m_nHead = 0;
        if (m_bPaused) {
            m_bPaused = false;
            curl_easy_pause(connection->Easy(), CURLPAUSE_CONT);
        }
        connection->Pump([] { return false; });
        result = connection->Stop();
    } else {
        // The result is ignored: closing a download before its end is no failure.
        connection->Stop();
    }
    return result == CURLE_OK ? 1 : Fail(InternetErrorFrom(result));
}

// Used by the connection's destructor and by a failed FtpOpenFileA. With m_pConnection null, the
// later OnClose does not touch a connection that may be gone.
void FtpFile::Abandon() {
    if (!m_pConnection)
        return;
    m_pConnection->Stop();
    m_pConnection = nullptr;
}

// ---- listing ----------------------------------------------------------------------------------

// The listing text of one request, refused past kListingLimit.
struct ListingText {
    std::string text;
    bool tooLong = false;

    static size_t OnData(char* data, size_t size, size_t count, void* self) {
        auto* listing = static_cast<ListingText*>(self);
        size_t length = size * count;
        // Written as a subtraction so that no sum can overflow. The text never grows past the
        // limit, so the difference does not go below zero.
        if (length > kListingLimit - listing->text.size()) {
            listing->tooLong = true;
            return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
        }
        listing->text.append(data, length);
        return length;
    }
};

// Lists a directory and keeps the entries whose names match pattern: MLSD (names, kinds and
// sizes); NLST (names only) when the server does not know MLSD. A listing past the layer's bounds
// fails with ERROR_FILE_TOO_LARGE.
BOOL ListDirectory(FtpConnection* connection, std::string directory, const std::string& pattern,
                   std::vector<FtpEntry>* entries) {
    // libcurl lists a directory only when the URL ends in a slash; otherwise it would fetch the
    // name as a file.
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    for (bool machineList : {true, false}) {
        // The NLST round starts with an empty listing and, through Prepare, without the custom
        // command of the MLSD round.
        ListingText listing;
        connection->Prepare(directory);
        curl_easy_setopt(connection->Easy(), CURLOPT_WRITEFUNCTION, &ListingText::OnData);
        curl_easy_setopt(connection->Easy(), CURLOPT_WRITEDATA, &listing);
        if (machineList)
            curl_easy_setopt(connection->Easy(), CURLOPT_CUSTOMREQUEST, "MLSD");
        else
            curl_easy_setopt(connection->Easy(), CURLOPT_DIRLISTONLY, 1L);
        CURLcode result = connection->Run();
        // Tested before the result, because this refusal itself makes the transfer fail, with a
        // code that says less.
        if (listing.tooLong)
            return Fail(ERROR_FILE_TOO_LARGE);
        if (result == CURLE_OK) {
            bool fits = ForEachLine(listing.text, [&](const std::string& line) {
                FtpEntry entry;
                if (!machineList)
                    entry.name = LastSegment(line);
                else if (!ParseMlsdLine(line, &entry))
                    return true;
                if (entry.name.empty() || entry.name == "." || entry.name == ".." || !NameMatches(pattern, entry.name))
                    return true;
                entries->push_back(std::move(entry));
                // The entry is added before the count is tested: 65536 entries pass, and one more
                // refuses the whole listing.
                return entries->size() <= kFindEntryLimit;
            });
            return fits ? 1 : Fail(ERROR_FILE_TOO_LARGE);
        }
        long code = connection->ResponseCode();
        // These replies mean that the command or its parameter is not understood or supported, so
        // NLST gets a try. Any other failure is reported at once.
        bool unknownCommand = code == 500 || code == 501 || code == 502 || code == 504;
        if (!machineList || !unknownCommand)
            return Fail(InternetErrorFrom(result));
    }
    return 0;
}

// ---- local file of FtpGetFileA ----------------------------------------------------------------

// The download goes to a temporary file beside the target, renamed over it once complete.
struct LocalDownload {
    std::string target;
    std::string temporary;
    int fd = -1;
    int error = 0;

    bool Open() {
        // Process id and counter give each download its own name, and O_EXCL refuses one that
        // exists, so two downloads to one target do not share a temporary file. The first for
        // a.bin in process 1234 writes a.bin.k7part-1234-0. Staying beside the target lets a plain
        // rename put it in place.
        static std::atomic<unsigned> counter{0};
        temporary = target + ".k7part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        error = fd < 0 ? errno : 0;
        return fd >= 0;
    }
    static size_t OnData(char* data, size_t size, size_t count, void* self) {
        auto* local = static_cast<LocalDownload*>(self);
        size_t length = size * count, written = 0;
        // write may take only part of the data, so the loop goes on from where it stopped.
        while (written < length) {
            ssize_t n = ::write(local->fd, data + written, length - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                local->error = n < 0 ? errno : ENOSPC;
                return 0;  // libcurl fails the transfer with CURLE_WRITE_ERROR
            }
            written += static_cast<size_t>(n);
        }
        return length;
    }
    bool Commit() {
        // close can report a write error that comes late, so it is checked before the rename puts
        // the file in the target's place.
        int closed = ::close(fd);
        fd = -1;
        if (closed != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
            // Saved before unlink, which may change errno.
            error = errno;
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }
    void Discard() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        ::unlink(temporary.c_str());
    }
};

DWORD LocalFileError(int err) {
    switch (err) {
        case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        default: return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

// ---- the calls --------------------------------------------------------------------------------

HINTERNET FtpConnect(InternetSession* session, const char* server, INTERNET_PORT port, const char* user,
                     const char* password, DWORD flags) {
    auto* connection = new (std::nothrow) FtpConnection(*session, server, port, user, password, flags);
    if (!connection || !connection->Valid()) {
        delete connection;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!connection->Login()) {
        // Deleting the connection may change the last error, so the login's own error is kept and
        // set again.
        DWORD error = GetLastError();
        delete connection;
        SetLastError(error);
        return nullptr;
    }
    return static_cast<k7Handle*>(connection);
}

BOOL FtpGetCurrentDirectoryA(HINTERNET connect, char* directory, DWORD* length) {
    // There is no Busy test: the answer is the stored string, so the call also works while a file
    // is open.
    FtpConnection* connection = AsConnection(connect);
    if (!connection)
        return 0;
    if (!directory || !length)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string& current = connection->WorkingDirectory();
    // On input *length counts the whole buffer, on success the text without its null. For /pub a
    // buffer of 5 is needed and 4 is returned; with less, *length is set to 5.
    if (*length <= current.size()) {
        *length = static_cast<DWORD>(current.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(directory, current.c_str(), current.size() + 1);
    *length = static_cast<DWORD>(current.size());
    return 1;
}

// CWD on the server checks the directory; the server's PWD answer becomes the working directory.
BOOL FtpSetCurrentDirectoryA(HINTERNET connect, const char* directory) {
    FtpConnection* connection = ConnectionFor(connect, directory);
    if (!connection)
        return 0;
    std::string target = connection->Resolve(directory);
    if (!RunCommands(connection, {"CWD " + target, "PWD"}))
        return 0;
    // Starts as the requested path, which stands when no reply changes it.
    std::string reported = target;
    for (const std::string& line : connection->Replies())
        ParseDirectoryReply(line, &reported);  // the last 257 reply is PWD's
    connection->SetWorkingDirectory(reported);
    return 1;
}

BOOL FtpCreateDirectoryA(HINTERNET connect, const char* directory) {
    FtpConnection* connection = ConnectionFor(connect, directory);
    // The path is made absolute first, so the result does not depend on the directory the server
    // is in.
    return connection ? RunCommands(connection, {"MKD " + connection->Resolve(directory)}) : 0;
}

BOOL FtpDeleteFileA(HINTERNET connect, const char* file) {
    FtpConnection* connection = ConnectionFor(connect, file);
    return connection ? RunCommands(connection, {"DELE " + connection->Resolve(file)}) : 0;
}

BOOL FtpGetFileA(HINTERNET connect, const char* remoteFile, const char* localFile, BOOL failIfExists, DWORD,
                 DWORD flags, ULONG_PTR) {
    FtpConnection* connection = ConnectionFor(connect, remoteFile);
    if (!connection)
        return 0;
    if (!localFile || !*localFile)
        return Fail(ERROR_INVALID_PARAMETER);
    if (failIfExists && ::access(localFile, F_OK) == 0)
        return Fail(ERROR_FILE_EXISTS);
    // The temporary file is opened before the request, so a local path that cannot be written
    // fails without any traffic.
    LocalDownload local;
    local.target = localFile;
    if (!local.Open())
        return Fail(LocalFileError(local.error));
    connection->Prepare(connection->Resolve(remoteFile));
    curl_easy_setopt(connection->Easy(), CURLOPT_TRANSFERTEXT, (flags & FTP_TRANSFER_TYPE_ASCII) ? 1L : 0L);
    curl_easy_setopt(connection->Easy(), CURLOPT_WRITEFUNCTION, &LocalDownload::OnData);
    curl_easy_setopt(connection->Easy(), CURLOPT_WRITEDATA, &local);
    CURLcode result = connection->Run();
    if (result != CURLE_OK) {
        local.Discard();
        // A local write error is the real cause when there is one; libcurl knows only that the
        // callback failed.
        return Fail(local.error ? LocalFileError(local.error) : InternetErrorFrom(result));
    }
    return local.Commit() ? 1 : Fail(LocalFileError(local.error));
}

HINTERNET FtpOpenFileA(HINTERNET connect, const char* file, DWORD access, DWORD flags, ULONG_PTR) {
    FtpConnection* connection = ConnectionFor(connect, file);
    if (!connection)
        return nullptr;
    if (access != GENERIC_READ && access != GENERIC_WRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    connection->Prepare(connection->Resolve(file));
    auto* stream = new (std::nothrow) FtpFile(connection, access == GENERIC_WRITE);
    if (!stream) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    connection->Attach(stream);
    if (!stream->Begin(flags)) {
        // The link is undone on both sides before the delete, so the destructor finds nothing to
        // close. The error is kept across this cleanup.
        DWORD error = GetLastError();
        connection->Detach();
        stream->Abandon();
        delete stream;
        SetLastError(error);
        return nullptr;
    }
    return static_cast<k7Handle*>(stream);
}

// Lists the directory part of search and keeps the entries whose names match its last part.
HINTERNET FtpFindFirstFileA(HINTERNET connect, const char* search, WIN32_FIND_DATAA* findData, DWORD, ULONG_PTR) {
    FtpConnection* connection = AsConnection(connect);
    if (!connection || connection->Busy())
        return nullptr;
    // A null or empty search is allowed here, unlike in the calls that go through ConnectionFor.
    // With /pub as the working directory, *.txt is split below into the directory /pub/ and the
    // pattern *.txt.
    std::string path = connection->Resolve(search);
    if (!IsSafePath(path)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<FtpEntry> entries;
    if (!ListDirectory(connection, directory.empty() ? connection->WorkingDirectory() : directory, pattern, &entries))
        return nullptr;
    // A search without a match gives no handle, so entry 0 exists in every find that is handed
    // out.
    if (entries.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return nullptr;
    }
    auto* find = new (std::nothrow) FtpFind;
    if (!find) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    find->m_Entries = std::move(entries);
    if (findData)
        *findData = FindDataOf(find->m_Entries[0]);
    // Entry 0 was handed out with the handle, so the next call begins at 1.
    find->m_nNext = 1;
    return static_cast<k7Handle*>(find);
}

BOOL InternetFindNextFileA(HINTERNET h, void* findData) {
    auto* find = dynamic_cast<FtpFind*>(AsInternet(h));
    if (!find)
        return Fail(AsInternet(h) ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
    // The position stays at the end, so further calls fail in the same way.
    if (find->m_nNext >= find->m_Entries.size())
        return Fail(ERROR_NO_MORE_FILES);
    if (findData)
        *static_cast<WIN32_FIND_DATAA*>(findData) = FindDataOf(find->m_Entries[find->m_nNext]);
    ++find->m_nNext;
    return 1;
}

}  // namespace k7sys
