/*
 * Collects the head of a client's HTTP upgrade request, checks it against a configured endpoint
 * and prepares the complete reply, either 101 or a refusal. Feed gathers bytes until the blank
 * line and calls Judge, which ends in exactly one of Accept or Refuse; the outcome is then final
 * and later bytes are left to the caller. The header fields are mostly views into the gathered
 * head, so they hold only until Accept or Refuse clears it. MakeWebSocketEndpoint validates the
 * configuration that Judge later compares requests with.
 */
#include "sys/net/k7sysWebSocketHandshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace k7sys {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Folds ASCII letters only, so comparisons don't depend on the process locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A header name's characters (an HTTP token).
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also matches the terminating zero of its string, so a NUL byte in a name has to be
    // excluded separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A header value's characters: visible ones, spaces and tabs, and any byte past ASCII.
bool IsValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// Whether a comma-separated list of tokens (Connection, Upgrade, Sec-WebSocket-Protocol) holds
// token, compared without case.
bool ListHas(std::string_view list, std::string_view token) {
    // Whole elements are compared, never substrings: in "keep-alive, Upgrade" the first pass cuts
    // at index 10 and fails, the second trims " Upgrade" and matches "upgrade".
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (EqualsNoCase(TrimSpace(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A Sec-WebSocket-Key: 16 bytes in base64, which is 22 characters of the alphabet and "==".
bool IsValidKey(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

const char* StatusText(int status) {
    switch (status) {
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 426: return "Upgrade Required";
        default: return "Bad Request";
    }
}

// The request's header fields that the handshake reads. A field sent more than once is joined
// with commas (the lists); the single-valued ones count how often they came.
struct Fields {
    // The list fields own their text because joining builds a new string; the others are views
    // into the request head. For a repeated single-valued field the last value stays, but its
    // count lets Judge refuse the request.
    std::string upgrade, connection, protocols;
    std::string_view host, key, version, origin;
    int hosts = 0, keys = 0, versions = 0, origins = 0;

    // Fields with any other name are dropped without an error; their syntax was already checked by
    // SplitField.
    void Add(std::string_view name, std::string_view value) {
        if (EqualsNoCase(name, "host"))
            host = value, ++hosts;
        else if (EqualsNoCase(name, "upgrade"))
            Join(upgrade, value);
        else if (EqualsNoCase(name, "connection"))
            Join(connection, value);
        else if (EqualsNoCase(name, "sec-websocket-key"))
            key = value, ++keys;
        else if (EqualsNoCase(name, "sec-websocket-version"))
            version = value, ++versions;
        else if (EqualsNoCase(name, "origin"))
            origin = value, ++origins;
        else if (EqualsNoCase(name, "sec-websocket-protocol"))
            Join(protocols, value);
    }

    static void Join(std::string& list, std::string_view value) {
        if (!list.empty())
            list += ',';
        list += value;
    }
};

// One header line into name and value; false when it is not a valid field line (obsolete line
// folding, no colon, a bad name or value character).
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
    // Only the value is trimmed. A folded line starting with a space, or "Host : x" with a space
    // before the colon, therefore leaves a space in the name and fails the token check. An empty
    // value is accepted here.
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    name = line.substr(0, colon);
    value = TrimSpace(line.substr(colon + 1));
    return std::all_of(name.begin(), name.end(), IsTokenChar) && std::all_of(value.begin(), value.end(), IsValueChar);
}

bool IsOrigin(std::string_view origin) {
    if (origin == "null")
        return true;
    const size_t scheme = origin.find("://");
    if (scheme == 0 || scheme == std::string_view::npos || origin.size() == scheme + 3)
        return false;
    const std::string_view name = origin.substr(0, scheme);
    const std::string_view host = origin.substr(scheme + 3);
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }) &&
           std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#'; });
}

}  // namespace

// On failure, bad receives the offending path, subprotocol or origin and endpoint keeps its
// previous value, because the result is built in a local and moved out only at the end.
bool MakeWebSocketEndpoint(const std::string& path, const std::string& origins, const std::string& subprotocol,
                           WebSocketEndpoint* endpoint, std::string* bad) {
    // A '?' is refused because Judge cuts the request target there before comparing, so a path
    // containing one could never match.
    const auto isPathChar = [](char c) { return c > 0x20 && c < 0x7F && c != '?' && c != '#'; };
    if (path.empty() || path.front() != '/' || !std::all_of(path.begin(), path.end(), isPathChar)) {
        *bad = path;
        return false;
    }
    // An empty subprotocol passes this check and means that none is ever selected.
    if (!std::all_of(subprotocol.begin(), subprotocol.end(), IsTokenChar)) {
        *bad = subprotocol;
        return false;
    }
    WebSocketEndpoint made;
    made.path = path;
    made.subprotocol = subprotocol;
    size_t at = 0;
    while (at < origins.size()) {
        const size_t end = std::min(origins.find_first_of(", \t", at), origins.size());
        const std::string origin = origins.substr(at, end - at);
        at = end + 1;
        if (origin.empty())
            continue;
        // The loop goes on after "*", so a malformed entry behind it still fails the whole call.
        if (origin == "*") {
            made.anyOrigin = true;
        } else if (IsOrigin(origin)) {
            made.origins.push_back(origin);
        } else {
            *bad = origin;
            return false;
        }
    }
    *endpoint = std::move(made);
    return true;
}

WebSocketHandshake::WebSocketHandshake(std::shared_ptr<const WebSocketEndpoint> endpoint) : m_Endpoint(std::move(endpoint)) {}

WebSocketHandshake::State WebSocketHandshake::Feed(const char* data, size_t size, size_t* used) {
    *used = 0;
    if (m_State != State::NeedMore)
        return m_State;
    const size_t before = m_Head.size();
    // Cannot underflow: a head that reaches kMaxRequest without its blank line is refused below,
    // so the state is no longer NeedMore on the next call.
    const size_t taken = std::min(size, kMaxRequest - before);
    m_Head.append(data, taken);
    // The blank line may have begun in the bytes fed before.
    const size_t end = m_Head.find(kHeadEnd, before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        *used = taken;
        if (m_Head.size() >= kMaxRequest)
            Refuse(400, "request head too large");
        return m_State;
    }
    // Bytes behind the blank line are not consumed. With 100 bytes held and 60 fed, a head ending
    // at 130 gives a used count of 30; the other 30 stay with the caller, as they may already be
    // frames.
    m_Head.resize(end + kHeadEnd.size());
    *used = m_Head.size() - before;
    Judge();
    return m_State;
}

// Syntax is checked first, then the path, then the upgrade fields and the origin; the first failed
// check decides the status. Refuse clears the head that the local views point into, so each call
// to it must return at once.
void WebSocketHandshake::Judge() {
    std::string_view head(m_Head);
    head.remove_suffix(kHeadEnd.size() - 2);  // every line, the last one too, ends with CRLF
    const size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);

    // Exactly two spaces are required. In "GET /a HTTP/1.1" they are at 3 and 6, so the target is
    // the two characters from 4.
    const size_t space1 = requestLine.find(' ');
    const size_t space2 = space1 == std::string_view::npos ? space1 : requestLine.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || requestLine.find(' ', space2 + 1) != std::string_view::npos)
        return Refuse(400, "malformed request line");
    const std::string_view method = requestLine.substr(0, space1);
    const std::string_view target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    if (method != "GET")
        return Refuse(400, "not a GET request");
    if (requestLine.substr(space2 + 1) != "HTTP/1.1")
        return Refuse(400, "not HTTP/1.1");
    if (target.empty() || target.front() != '/' || !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c != 0x7F; }))
        return Refuse(400, "malformed request target");

    Fields fields;
    while (!head.empty()) {
        // This always finds a line end, since the last line kept its CRLF. A stray CR or LF inside
        // a line is refused by the character checks in SplitField.
        const size_t end = head.find("\r\n");
        std::string_view name, value;
        if (!SplitField(head.substr(0, end), name, value))
            return Refuse(400, "malformed header field");
        fields.Add(name, value);
        head.remove_prefix(end + 2);
    }

    // The query is ignored, so "/a?x=1" matches the path "/a"; the comparison is case-sensitive.
    if (target.substr(0, target.find('?')) != m_Endpoint->path)
        return Refuse(404, "no WebSocket at this path");
    if (fields.hosts != 1 || fields.host.empty())
        return Refuse(400, "no single Host");
    if (!ListHas(fields.upgrade, "websocket"))
        return Refuse(400, "not an upgrade to websocket");
    if (!ListHas(fields.connection, "upgrade"))
        return Refuse(400, "Connection does not name Upgrade");
    if (fields.versions != 1 || fields.version != "13")
        return Refuse(426, "WebSocket version is not 13");
    if (fields.keys != 1 || !IsValidKey(fields.key))
        return Refuse(400, "bad Sec-WebSocket-Key");
    if (fields.origins > 1)
        return Refuse(400, "more than one Origin");
    // A request without Origin is not from a browser page, which always names its own: the check
    // keeps other sites' pages out, and any other client could name whatever origin it liked.
    if (fields.origins == 1 && !m_Endpoint->anyOrigin &&
        std::none_of(m_Endpoint->origins.begin(), m_Endpoint->origins.end(),
                     [&](const std::string& accepted) { return EqualsNoCase(accepted, fields.origin); }))
        return Refuse(403, "origin not accepted");
    // A client that doesn't offer the configured subprotocol is still accepted, and the answer
    // then names none.
    if (!m_Endpoint->subprotocol.empty() && ListHas(fields.protocols, m_Endpoint->subprotocol))
        m_Subprotocol = m_Endpoint->subprotocol;
    Accept(fields.key);
}

void WebSocketHandshake::Accept(std::string_view key) {
    m_State = State::Accepted;
    m_nStatus = 101;
    m_Answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    m_Answer += AcceptValue(key);
    m_Answer += "\r\n";
    if (!m_Subprotocol.empty())
        m_Answer += "Sec-WebSocket-Protocol: " + m_Subprotocol + "\r\n";
    m_Answer += "\r\n";
    // Cleared last because key is a view into m_Head.
    m_Head = std::string();
}

// The reason is kept in m_Reason and isn't sent; the peer sees only the status line and headers.
// For 426 the headers also name the version that is supported.
void WebSocketHandshake::Refuse(int status, const char* reason) {
    m_State = State::Refused;
    m_nStatus = status;
    m_Reason = reason;
    m_Answer = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (status == 426)
        m_Answer += "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    m_Answer += "\r\n";
    m_Head = std::string();
}

std::string WebSocketHandshake::AcceptValue(std::string_view key) {
    std::string input(key);
    input += kGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1)
        return {};
    // Base64 writes 4 characters per 3 bytes begun, plus a terminating zero that the returned
    // length leaves out: the 20 bytes of SHA-1 give 28 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

}  // namespace k7sys
