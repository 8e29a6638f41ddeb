/*
 * Runs HTTP and HTTPS requests over libcurl and offers them as blocking pull and push streams
 * behind internet handles. A connection stores just settings, host and credentials; a request owns
 * one easy handle on its own multi handle, and its transfer moves only while a call on that
 * request drives it. curl's callbacks fill a receive queue and drain a send queue, and each pauses
 * its direction when its queue is full or empty. Send must come first; a streamed PUT then takes
 * writes and EndRequest before its answer can be read. Nothing here locks, so calls on one request
 * must not overlap.
 */
#include "sys/inet/k7sysHttp.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sys/os/k7sysError.h"
#include "sys/inet/k7sysHttpResponseHead.h"
#include "sys/inet/k7sysUrl.h"

namespace k7sys {

namespace {

constexpr DWORD kDefaultConnectTimeoutMs = 30000;
constexpr DWORD kDefaultReceiveTimeoutMs = 30000;
constexpr size_t kReceiveCapacity = 512 * 1024;  // received bytes held before the transfer pauses
constexpr size_t kSendCapacity = 256 * 1024;     // upload bytes held before InternetWriteFile waits
constexpr long kCurlBufferSize = 128 * 1024;
constexpr int kQueryWaitMs = 1;  // longest wait of InternetQueryDataAvailable with nothing buffered

using Clock = std::chrono::steady_clock;

// Several curl codes share one platform code, and a code without a case becomes
// ERROR_INTERNET_INTERNAL_ERROR. Only CURLE_OK gives ERROR_SUCCESS, so a failed transfer cannot
// look like a good one.
DWORD InternetErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK: return ERROR_SUCCESS;
        case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
        case CURLE_ABORTED_BY_CALLBACK: return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_CONTENT_ENCODING: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PEER_FAILED_VERIFICATION: return ERROR_INTERNET_INVALID_CA;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
        default: return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// Returns 0 so that a BOOL method can set the last error and leave in one statement.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return 0;
}

// A byte queue with a fixed working size: appended at the back, taken from the front.
class ByteQueue {
public:
    size_t Size() const { return m_Bytes.size() - m_Head; }
    void Append(const char* data, size_t length) {
        // When everything has been taken, the queue restarts at the front at no cost and keeps its
        // memory. Otherwise the taken bytes stay until they reach 64 KiB, so small reads don't
        // move the rest each time. With 70 KiB taken and 30 KiB held, the 70 are erased and the 30
        // move down.
        if (m_Head > 0 && m_Head == m_Bytes.size()) {
            m_Bytes.clear();
            m_Head = 0;
        } else if (m_Head >= 64 * 1024) {
            m_Bytes.erase(m_Bytes.begin(), m_Bytes.begin() + static_cast<std::ptrdiff_t>(m_Head));
            m_Head = 0;
        }
        m_Bytes.insert(m_Bytes.end(), data, data + length);
    }
    // Copies at most what is held and returns that count, which may be less than length or 0. The
    // taken bytes are dropped later, by Append.
    size_t Take(void* out, size_t length) {
        size_t n = std::min(length, Size());
        std::memcpy(out, m_Bytes.data() + m_Head, n);
        m_Head += n;
        return n;
    }

private:
    std::vector<char> m_Bytes;
    size_t m_Head = 0;
};

// What a connection or request copies from its parent when it is made, so that a child never
// reaches back into a parent the caller may already have closed.
struct HttpSettings {
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    DWORD connectTimeoutMs = 0;
    DWORD receiveTimeoutMs = 0;

    // 0 stands for "not set" and gives the default, so setting a timeout option to 0 brings the
    // default back.
    DWORD ConnectTimeout() const { return connectTimeoutMs ? connectTimeoutMs : kDefaultConnectTimeoutMs; }
    DWORD ReceiveTimeout() const { return receiveTimeoutMs ? receiveTimeoutMs : kDefaultReceiveTimeoutMs; }
    BOOL SetTimeout(DWORD option, DWORD value) {
        switch (option) {
            case INTERNET_OPTION_CONNECT_TIMEOUT: connectTimeoutMs = value; return 1;
            case INTERNET_OPTION_RECEIVE_TIMEOUT: receiveTimeoutMs = value; return 1;
            case INTERNET_OPTION_SEND_TIMEOUT: return 1;  // sends are bounded by the receive timeout
            default: return Fail(ERROR_INTERNET_INVALID_OPTION);
        }
    }
};

HttpSettings SettingsOf(const InternetSession& session) {
    HttpSettings s;
    s.agent = session.agent;
    s.accessType = session.accessType;
    s.proxy = session.proxy;
    s.connectTimeoutMs = session.connectTimeoutMs;
    s.receiveTimeoutMs = session.receiveTimeoutMs;
    return s;
}

// An HTTP connection: where requests go. Connects nothing by itself.
class HttpConnection : public InternetObject {
public:
    HttpSettings settings;
    std::string server;
    INTERNET_PORT port = 0;
    std::string user;
    std::string password;
    DWORD flags = 0;

    BOOL SetOption(DWORD option, DWORD value) override {
        // Every request has a connection of its own, so the per-server limits hold already.
        if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER || option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER)
            return value > 0 ? 1 : Fail(ERROR_INVALID_PARAMETER);
        // Reaches only requests opened afterwards: each request copies the settings when it is
        // made.
        return settings.SetTimeout(option, value);
    }
};

// One request: a curl easy handle on a multi handle of its own, read as a pull stream.
class HttpRequest : public InternetObject {
public:
    // curl gets this object's address for its callbacks in Init, so a request must stay where it
    // was allocated until it is deleted.
    HttpRequest(const HttpSettings& settings, std::string url, std::string verb)
        : m_Settings(settings), m_Url(std::move(url)), m_Verb(std::move(verb)) {}

    ~HttpRequest() override {
        // The order matters to libcurl: the easy handle leaves the multi handle before either is
        // cleaned up, and the header list goes last because curl uses it without copying it. The
        // checks also cover a request whose Init failed halfway. Deleting a request in
        // mid-transfer ends the transfer.
        if (m_Multi && m_Easy && m_Added)
            curl_multi_remove_handle(m_Multi, m_Easy);
        if (m_Easy)
            curl_easy_cleanup(m_Easy);
        if (m_Multi)
            curl_multi_cleanup(m_Multi);
        curl_slist_free_all(m_Headers);
    }

    // Creates the curl handles and sets what the request is; false when out of memory.
    bool Init(const std::string& user, const std::string& password, const std::string& referrer,
              const std::string& accept, DWORD flags) {
        m_Multi = curl_multi_init();
        m_Easy = curl_easy_init();
        if (!m_Multi || !m_Easy)
            return false;
        CURL* e = m_Easy;
        curl_easy_setopt(e, CURLOPT_URL, m_Url.c_str());
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A transfer that timed out does not wait for its resolver thread (a name server that
        // never answers would hold the caller past the timeout); the thread ends on its own.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A request that starts over TLS never goes on without it: libcurl refuses a redirect to
        // http before it connects there.
        m_Secure = strncasecmp(m_Url.c_str(), "https:", 6) == 0;
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, m_Secure ? "https" : "http,https");
        // Kept as a field because OnHeader passes it on with each header line.
        m_FollowRedirects = !(flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, m_FollowRedirects ? 1L : 0L);
        // One redirect more ends the transfer with CURLE_TOO_MANY_REDIRECTS, which callers see as
        // ERROR_HTTP_INVALID_SERVER_RESPONSE.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // Through a tunnelling proxy, its answer to CONNECT is not the server's response.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_Settings.ConnectTimeout()));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kCurlBufferSize);
        if (!m_Settings.agent.empty())
            curl_easy_setopt(e, CURLOPT_USERAGENT, m_Settings.agent.c_str());
        // An empty proxy string switches proxies off, even one named in the environment. With
        // INTERNET_OPEN_TYPE_PRECONFIG nothing is set here, so curl's own lookup of the proxy
        // environment variables applies.
        if (m_Settings.accessType == INTERNET_OPEN_TYPE_DIRECT)
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        else if (m_Settings.accessType == INTERNET_OPEN_TYPE_PROXY)
            curl_easy_setopt(e, CURLOPT_PROXY, m_Settings.proxy.c_str());
        // The curl tool's way of naming another CA file; verification itself stays on.
        if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca)
            curl_easy_setopt(e, CURLOPT_CAINFO, ca);
        // Without a user name no credentials are set, and a password given alone is ignored.
        if (!user.empty()) {
            curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
        }
        if (!referrer.empty())
            curl_easy_setopt(e, CURLOPT_REFERER, referrer.c_str());
        // This becomes the first entry of the header list; the lines given to Send are appended
        // after it. It replaces the Accept header curl sends by default.
        if (!accept.empty())
            AddHeader("Accept: " + accept);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpRequest::OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequest::OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpRequest::OnUpload);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        return true;
    }

    // Starts the transfer and blocks until the response head is in or, for a streamed PUT, until
    // curl asks for the body. A request is sent once: after the transfer has started a second call
    // is refused, even if the first one failed.
    BOOL Send(const char* headers, DWORD headersLength, const void* body, DWORD bodyLength) {
        if (m_Sent)
            return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        AddHeaderLines(headers, headersLength);
        SetMethod(body, bodyLength);
        // Set as late as this because the list is complete only now; curl keeps the pointer, so
        // nothing may be added or freed while the transfer runs.
        if (m_Headers)
            curl_easy_setopt(m_Easy, CURLOPT_HTTPHEADER, m_Headers);
        if (curl_multi_add_handle(m_Multi, m_Easy) != CURLM_OK)
            return Fail(ERROR_INTERNET_INTERNAL_ERROR);
        m_Added = m_Sent = true;
        // curl bounds the connect; the answer then has the receive timeout from the connect on.
        auto deadline = Clock::now() + std::chrono::milliseconds(m_Settings.ConnectTimeout()) +
                        std::chrono::milliseconds(m_Settings.ReceiveTimeout());
        bool connected = false;
        // Ends the wait, and on the way moves the deadline once, when curl first reports a connect
        // time. With the defaults the wait starts with 60 s; if the connect is seen after 2 s, the
        // deadline becomes 32 s from the start. Later redirects share that deadline.
        auto ready = [&] {
            if (m_Head.complete || m_Finished || (m_Streaming && m_BodyWanted))
                return true;
            curl_off_t connectTime = 0;
            if (!connected && curl_easy_getinfo(m_Easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
                connectTime > 0) {
                connected = true;
                deadline = Clock::now() + std::chrono::milliseconds(m_Settings.ReceiveTimeout());
            }
            return false;
        };
        if (!DriveUntil(ready, deadline))
            return Abort(ERROR_INTERNET_TIMEOUT);
        if (m_Streaming)  // ready when the server wants the body; refused when it answered first
            return m_BodyWanted && !m_Head.complete && !m_Finished ? 1 : FailStreamStart();
        return m_Head.complete ? 1 : Fail(NoAnswerError());
    }

    // Tells apart a transfer that ended without a response head, reported with its own error, and
    // a server that answered before it took any body, reported as an aborted connection. In the
    // second case the head is complete, so QueryInfo can still read the status.
    BOOL FailStreamStart() {
        return Fail(m_Finished && !m_Head.complete ? NoAnswerError() : ERROR_INTERNET_CONNECTION_ABORTED);
    }

    // Why a finished transfer brought no final response; never ERROR_SUCCESS.
    DWORD NoAnswerError() const {
        return m_Result != CURLE_OK ? ResultError() : ERROR_HTTP_INVALID_SERVER_RESPONSE;
    }

    // The platform's code for how the transfer ended.
    DWORD ResultError() const {
        // curl reports a forbidden redirect with the same code as a URL of unknown scheme. The
        // effective URL tells them apart: a request begun as https that now points at http was
        // redirected down.
        if (m_Secure && m_Result == CURLE_UNSUPPORTED_PROTOCOL && RedirectedToHttp())
            return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
        return InternetErrorFromCurl(m_Result);
    }

    bool RedirectedToHttp() const {
        char* url = nullptr;
        curl_easy_getinfo(m_Easy, CURLINFO_EFFECTIVE_URL, &url);
        return url && strncasecmp(url, "http:", 5) == 0;
    }

    // Ends a streamed body and waits for the response head. Refused for a request that does not
    // stream, and for a second call.
    BOOL EndRequest() {
        if (!m_Streaming || m_SendEnded)
            return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        // Must come before Resume, which may run OnUpload at once: with an empty queue and the
        // flag still false, the callback would pause again instead of ending the body.
        m_SendEnded = true;
        Resume();
        if (!DriveUntil([this] { return m_Head.complete || m_Finished; }, m_Settings.ReceiveTimeout()))
            return Abort(ERROR_INTERNET_TIMEOUT);
        return m_Head.complete ? 1 : Fail(NoAnswerError());
    }

    // Answers from the stored head, so it works once the head is complete, whether the body is
    // still arriving, has been read or has failed.
    BOOL QueryInfo(DWORD level, void* buffer, DWORD* length) {
        if (!m_Head.complete)
            return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        bool number = level & HTTP_QUERY_FLAG_NUMBER;
        std::string text;
        switch (level & ~HTTP_QUERY_FLAG_NUMBER) {
            case HTTP_QUERY_STATUS_CODE: text = std::to_string(m_Head.status); break;
            case HTTP_QUERY_STATUS_TEXT: text = m_Head.statusText; break;
            case HTTP_QUERY_RAW_HEADERS_CRLF: text = m_Head.headerText; break;
            case HTTP_QUERY_CONTENT_LENGTH: {
                curl_off_t size = -1;
                curl_easy_getinfo(m_Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
                // curl reports -1 when the size is unknown, as with a chunked response; that
                // counts as a missing header.
                if (size < 0)
                    return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
                text = std::to_string(size);
                break;
            }
            default: return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
        }
        if (!length)
            return Fail(ERROR_INVALID_PARAMETER);
        // The number form needs room for one DWORD, and a buffer that is null or too small gets
        // that size back in length.
        if (number) {
            if (*length < sizeof(DWORD) || !buffer) {
                *length = sizeof(DWORD);
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            *static_cast<DWORD*>(buffer) = static_cast<DWORD>(std::strtoull(text.c_str(), nullptr, 10));
            *length = sizeof(DWORD);
            return 1;
        }
        // The size reported on failure includes the terminator, the one on success does not. For
        // status 200 a buffer of 3 bytes fails and length becomes 4; with 4 bytes the text fits
        // and length becomes 3.
        if (!buffer || *length < text.size() + 1) {
            *length = static_cast<DWORD>(text.size() + 1);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *length = static_cast<DWORD>(text.size());
        return 1;
    }

    // Blocks until at least one byte is buffered or the transfer has ended, then returns what is
    // there, which may be less than asked for. Success with a count of 0 for a non-zero length
    // means the end of the body.
    BOOL InternetRead(void* buffer, DWORD length, DWORD* done) override {
        DWORD ignored;
        if (!done)
            done = &ignored;
        *done = 0;
        if (!m_Sent)
            return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        if (length == 0)
            return 1;
        // Each call has the full receive time-out. Running out of it does not abort the transfer,
        // so a later read can carry on.
        if (!DriveUntil([this] { return m_Received.Size() > 0 || m_Finished; }, m_Settings.ReceiveTimeout()))
            return Fail(ERROR_INTERNET_TIMEOUT);
        // Buffered bytes go out before any error. If a connection breaks after 10 KB, the caller
        // reads those 10 KB first, and a later call reports the failure.
        if (m_Received.Size() > 0) {
            *done = static_cast<DWORD>(m_Received.Take(buffer, length));
            if (m_ReceivePaused && m_Received.Size() < kReceiveCapacity) {
                // Cleared before UpdatePause, because curl may deliver the held chunk inside that
                // call and OnBody may then set the flag again. Clearing it afterwards would lose
                // that new pause and stall the download.
                m_ReceivePaused = false;
                UpdatePause();
            }
            return 1;
        }
        return m_Result == CURLE_OK ? 1 : Fail(ResultError());
    }

    // Queues the data for curl and returns once all of it is queued, which is not yet sent. On
    // failure the count tells how much was queued.
    BOOL InternetWrite(const void* buffer, DWORD length, DWORD* done) override {
        DWORD ignored;
        if (!done)
            done = &ignored;
        *done = 0;
        if (!m_Streaming || m_SendEnded)
            return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        const char* p = static_cast<const char*>(buffer);
        // One deadline covers the whole call, however many rounds the data needs.
        auto deadline = Clock::now() + std::chrono::milliseconds(m_Settings.ReceiveTimeout());
        while (*done < length) {
            if (m_Finished || m_Head.complete)  // the server has answered: it takes no more body
                return Fail(m_Result != CURLE_OK ? ResultError() : ERROR_INTERNET_CONNECTION_ABORTED);
            // Fills the queue to its capacity and waits for curl to drain it. Writing 600 KiB into
            // an empty queue takes 256 KiB in the first round; the rest follows as room appears,
            // and a round without room appends nothing.
            size_t room = kSendCapacity > m_Send.Size() ? kSendCapacity - m_Send.Size() : 0;
            size_t n = std::min<size_t>(room, length - *done);
            m_Send.Append(p + *done, n);
            *done += static_cast<DWORD>(n);
            // New bytes alone do not wake an upload that OnUpload paused; without this the
            // following pass would send nothing.
            Resume();
            Perform();
            if (*done < length && !WaitForActivity(deadline))
                return Fail(ERROR_INTERNET_TIMEOUT);
        }
        return 1;
    }

    // Never waits for long: it makes one pass, a wait of about a millisecond if there is nothing
    // to report, and a second pass. Nothing yet is ERROR_IO_PENDING; success with 0 is the end of
    // the body. While a body is being streamed up, the answer is the room for writing instead.
    BOOL QueryDataAvailable(DWORD* available) override {
        DWORD ignored;
        if (!available)
            available = &ignored;
        *available = 0;
        if (!m_Sent)
            return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        if (m_Streaming && !m_SendEnded)
            return QueryUploadRoom(available);
        Perform();
        if (m_Received.Size() == 0 && !m_Finished) {
            WaitForActivity(Clock::now() + std::chrono::milliseconds(kQueryWaitMs));
            Perform();
        }
        if (m_Received.Size() > 0) {
            *available = static_cast<DWORD>(std::min<size_t>(m_Received.Size(), 0xFFFFFFFFu));
            return 1;
        }
        if (m_Finished)
            return m_Result == CURLE_OK ? 1 : Fail(ResultError());
        return Fail(ERROR_IO_PENDING);
    }

    // A new receive time-out counts from the next call on, since each call computes its deadline
    // afresh.
    BOOL SetOption(DWORD option, DWORD value) override { return m_Settings.SetTimeout(option, value); }

private:
    void AddHeader(const std::string& line) {
        // The append returns null when out of memory and leaves the old list intact; assigning
        // that null would leak the list.
        if (curl_slist* list = curl_slist_append(m_Headers, line.c_str()))
            m_Headers = list;
    }

    // Splits the caller's block into single headers, since curl wants one per list entry: "A:
    // 1\r\nB: 2\r\n" gives "A: 1" and "B: 2". Empty lines are skipped and a bare "\n" also ends a
    // line. A length of 0xFFFFFFFF means the text runs to its terminator; with another length an
    // earlier terminator still ends it.
    void AddHeaderLines(const char* headers, DWORD length) {
        if (!headers)
            return;
        size_t n = length == 0xFFFFFFFFu ? std::strlen(headers) : strnlen(headers, length);
        std::string all(headers, n);
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                AddHeader(line);
            start = end + 1;
        }
    }

    // Turns verb and body into curl options. The null test on body matters for PUT: a non-null
    // body of length 0 is a complete, empty upload, while a null body announces a stream.
    void SetMethod(const void* body, DWORD bodyLength) {
        CURL* e = m_Easy;
        bool hasBody = body && bodyLength > 0;
        if (m_Verb == "PUT") {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            if (body) {  // the whole body now: sent with its length
                // The whole body is queued whatever its size; kSendCapacity limits streamed writes
                // alone. It is a copy, so the caller's buffer is free once Send returns.
                m_Send.Append(static_cast<const char*>(body), bodyLength);
                m_SendEnded = true;
                curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            } else {  // streamed by InternetWriteFile, chunked
                m_Streaming = true;
            }
            return;
        }
        if (m_Verb == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            return;
        }
        if (m_Verb == "POST" || hasBody) {
            // The size has to be set before the copy: COPYPOSTFIELDS copies that many bytes, and
            // without a size it would stop at the first zero byte. A POST without a body gets an
            // empty one, so curl does not ask OnUpload for data.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hasBody ? bodyLength : 0));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, hasBody ? static_cast<const char*>(body) : "");
        }
        if (m_Verb != "GET" && m_Verb != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_Verb.c_str());
    }

    // Reports how much InternetWrite can queue without waiting: with 200 KiB queued it is 56 KiB.
    // A full queue is success with 0, not an error; once the server has answered, no more body is
    // taken and the call fails.
    BOOL QueryUploadRoom(DWORD* available) {
        Perform();
        if (m_Send.Size() >= kSendCapacity && !m_Finished) {
            WaitForActivity(Clock::now() + std::chrono::milliseconds(kQueryWaitMs));
            Perform();
        }
        if (m_Finished || m_Head.complete)
            return Fail(m_Result != CURLE_OK ? ResultError() : ERROR_INTERNET_CONNECTION_ABORTED);
        *available = static_cast<DWORD>(kSendCapacity - std::min(kSendCapacity, m_Send.Size()));
        return 1;
    }

    // One non-blocking pass of the transfer; notes its end.
    void Perform() {
        if (m_Finished)
            return;
        int running = 0;
        curl_multi_perform(m_Multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_Multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_Easy) {
                // The end is recorded in the request because curl hands out this message once.
                // From here on Perform does nothing and the other methods go by m_Finished and
                // m_Result.
                m_Finished = true;
                m_Result = msg->data.result;
            }
        }
    }

    // Waits for socket activity or curl's next timer, never past deadline; false once it passed.
    bool WaitForActivity(Clock::time_point deadline) {
        auto now = Clock::now();
        if (now >= deadline)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // At most 100 ms per wait, so the caller looks at its condition and deadline regularly; at
        // least 1 ms, so a remainder rounded down to 0 does not spin. With 40 ms left it waits up
        // to 40, with 30 s left up to 100.
        int wait = static_cast<int>(std::clamp<long long>(left, 1, 100));
        curl_multi_poll(m_Multi, nullptr, 0, wait, nullptr);
        // True even if the deadline passed during the wait: the caller gets one more pass and
        // check before the next call returns false.
        return true;
    }

    template <class Ready>
    bool DriveUntil(Ready ready, DWORD timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return DriveUntil(ready, deadline);
    }

    // ready may move deadline (it is read again after every call).
    template <class Ready>
    bool DriveUntil(Ready ready, const Clock::time_point& deadline) {
        // A pass comes before the first check, so data that has already arrived counts even when
        // the deadline is over.
        Perform();
        while (!ready()) {
            if (!WaitForActivity(deadline))
                return false;
            Perform();
        }
        return true;
    }

    // Ends a transfer that took too long; the handle stays and reports the failure.
    BOOL Abort(DWORD code) {
        if (m_Added && !m_Finished) {
            // Taken off the multi handle so that nothing drives it any more; clearing m_Added
            // keeps the destructor from removing it twice. The stored result makes later reads
            // report a time-out once the buffered bytes are used up.
            curl_multi_remove_handle(m_Multi, m_Easy);
            m_Added = false;
            m_Finished = true;
            m_Result = CURLE_OPERATION_TIMEDOUT;
        }
        return Fail(code);
    }

    void Resume() {
        if (m_SendPaused) {
            // Cleared first, because curl may call OnUpload from inside UpdatePause, and that call
            // may pause again.
            m_SendPaused = false;
            UpdatePause();
        }
    }

    void UpdatePause() {
        // curl takes the state of both directions at once, so resuming one must repeat the pause
        // of the other or it would be lifted too.
        curl_easy_pause(m_Easy, (m_SendPaused ? CURLPAUSE_SEND : 0) | (m_ReceivePaused ? CURLPAUSE_RECV : 0));
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* r = static_cast<HttpRequest*>(self);
        size_t n = size * count;
        // Keeps the queue within its capacity, except that an empty queue takes a chunk of any
        // size; otherwise a chunk larger than the capacity could never be delivered. With 520000
        // bytes held, a chunk of 16384 would pass 524288, so the transfer pauses. curl keeps the
        // refused chunk and offers it again after the resume.
        if (r->m_Received.Size() > 0 && r->m_Received.Size() + n > kReceiveCapacity) {
            r->m_ReceivePaused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        r->m_Received.Append(data, n);
        return n;
    }

    static size_t OnUpload(char* buffer, size_t size, size_t count, void* self) {
        auto* r = static_cast<HttpRequest*>(self);
        // curl asking for data is the sign Send waits for before it lets a streamed PUT begin
        // writing.
        r->m_BodyWanted = true;
        if (r->m_Send.Size() > 0)
            return r->m_Send.Take(buffer, size * count);
        // 0 tells curl the body is complete, so it may be returned only after the end was
        // announced. An empty queue before that pauses the upload until Resume.
        if (r->m_SendEnded)
            return 0;
        r->m_SendPaused = true;
        return CURL_READFUNC_PAUSE;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* r = static_cast<HttpRequest*>(self);
        size_t n = size * count;
        // curl calls this once per header line, for intermediate responses such as redirects too.
        // Send and EndRequest wait for the complete flag of the head built here.
        r->m_Head.TakeLine(std::string(data, n), r->m_FollowRedirects);
        return n;
    }

    HttpSettings m_Settings;
    std::string m_Url;
    std::string m_Verb;
    CURLM* m_Multi = nullptr;
    CURL* m_Easy = nullptr;
    // Owned here and lent to curl from Send until the destructor.
    curl_slist* m_Headers = nullptr;
    bool m_Added = false;  // the easy handle is on the multi handle
    bool m_Sent = false;   // HttpSendRequestA has started the transfer
    // Set by Perform or Abort and never cleared; m_Result has a meaning only once this is true.
    bool m_Finished = false;
    CURLcode m_Result = CURLE_OK;
    bool m_FollowRedirects = true;
    bool m_Secure = false;  // the request started over TLS

    HttpResponseHead m_Head;

    ByteQueue m_Received;
    bool m_ReceivePaused = false;

    ByteQueue m_Send;
    // Set for a PUT sent without a body; the flag is what allows InternetWrite and EndRequest.
    bool m_Streaming = false;
    bool m_SendEnded = false;
    bool m_SendPaused = false;
    bool m_BodyWanted = false;
};

// Null for a handle of another kind as well as for an invalid one; the entry points report both as
// ERROR_INVALID_HANDLE.
HttpRequest* AsRequest(HINTERNET h) { return dynamic_cast<HttpRequest*>(AsInternet(h)); }

// The array ends with a null pointer and may itself be null; empty strings are skipped.
// {"text/html", "", "image/png", null} gives "text/html, image/png".
std::string JoinAcceptTypes(const char** types) {
    std::string accept;
    for (; types && *types; ++types) {
        if (!**types)
            continue;
        if (!accept.empty())
            accept += ", ";
        accept += *types;
    }
    return accept;
}

// Checks an absolute URL and returns it in curl's normal form ("" when it is not http/https).
std::string NormalUrl(const char* url, DWORD* error) {
    UrlParts parts;
    *error = SplitUrl(url, false, &parts);
    if (*error != ERROR_SUCCESS)
        return "";
    if (parts.scheme != "http" && parts.scheme != "https") {
        *error = ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        return "";
    }
    return parts.normal;
}

HINTERNET NewRequest(const HttpSettings& settings, const std::string& url, const char* verb, const std::string& user,
                     const std::string& password, const std::string& referrer, const std::string& accept,
                     DWORD flags) {
    auto* request = new (std::nothrow) HttpRequest(settings, url, verb && *verb ? verb : "GET");
    if (!request || !request->Init(user, password, referrer, accept, flags)) {
        // The destructor copes with a half-made request and frees whichever curl handles exist.
        delete request;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return static_cast<k7Handle*>(request);
}

}  // namespace

// Makes the connection object without touching the network, so an unreachable host shows up only
// when a request is sent. The session and server must not be null; user and password may be.
HINTERNET HttpConnect(InternetSession* session, const char* server, INTERNET_PORT port, const char* user,
                      const char* password, DWORD flags) {
    auto* connection = new (std::nothrow) HttpConnection;
    if (!connection) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    connection->settings = SettingsOf(*session);
    connection->server = server;
    connection->port = port;
    connection->user = user ? user : "";
    connection->password = password ? password : "";
    connection->flags = flags;
    return static_cast<k7Handle*>(connection);
}

HINTERNET HttpOpenRequestA(HINTERNET h, const char* verb, const char* object, const char*, const char* referrer,
                           const char** acceptTypes, DWORD flags, ULONG_PTR) {
    auto* connection = dynamic_cast<HttpConnection*>(AsInternet(h));
    if (!connection) {
        SetLastError(AsInternet(h) ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The flag on either the connection or the request is enough. The port does not decide: port
    // 443 without the flag is still plain http.
    bool secure = (flags | connection->flags) & INTERNET_FLAG_SECURE;
    INTERNET_PORT port = connection->port != INTERNET_INVALID_PORT_NUMBER
                             ? connection->port
                             : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    std::string host = connection->server;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    std::string path = object && *object ? object : "/";
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    // Checked when it is sent, as the platform does: a bad host or path fails HttpSendRequestA.
    std::string url = std::string(secure ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
    return NewRequest(connection->settings, url, verb, connection->user, connection->password,
                      referrer ? referrer : "", JoinAcceptTypes(acceptTypes), flags | connection->flags);
}

BOOL HttpSendRequestA(HINTERNET h, const char* headers, DWORD headersLength, const void* body, DWORD bodyLength) {
    HttpRequest* request = AsRequest(h);
    return request ? request->Send(headers, headersLength, body, bodyLength) : Fail(ERROR_INVALID_HANDLE);
}

BOOL HttpEndRequestA(HINTERNET h, void*, DWORD, ULONG_PTR) {
    HttpRequest* request = AsRequest(h);
    return request ? request->EndRequest() : Fail(ERROR_INVALID_HANDLE);
}

BOOL HttpQueryInfoA(HINTERNET h, DWORD infoLevel, void* buffer, DWORD* length, DWORD*) {
    HttpRequest* request = AsRequest(h);
    return request ? request->QueryInfo(infoLevel, buffer, length) : Fail(ERROR_INVALID_HANDLE);
}

// Opens and sends in one step, returning once the response head has arrived; the body is then read
// from the returned handle. Unlike HttpOpenRequestA, it checks the URL before any request is made.
HINTERNET InternetOpenUrlA(HINTERNET h, const char* url, const char* headers, DWORD headersLength, DWORD flags,
                           ULONG_PTR) {
    auto* session = dynamic_cast<InternetSession*>(AsInternet(h));
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    std::string normal = url ? NormalUrl(url, &error) : std::string();
    if (normal.empty()) {
        SetLastError(url ? error : ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    HINTERNET request = NewRequest(SettingsOf(*session), normal, "GET", "", "", "", "", flags);
    if (request && !AsRequest(request)->Send(headers, headersLength, nullptr, 0)) {
        // Saved before the close, which may change the thread's last error, so that the caller
        // sees why the send failed.
        DWORD code = GetLastError();
        CloseHandle(request);
        SetLastError(code);
        return nullptr;
    }
    return request;
}

}  // namespace k7sys
