#include "sys/net/k7sysTlsStream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

#include "sys/net/k7sysTlsContext.h"

namespace k7sys {
namespace {

// The address a name is written as, without an IPv6 scope ("fe80::1%eth0": the scope says which
// link, not which host, so a certificate names the address alone); "" when it is a host name.
std::string AddressOf(const std::string& name) {
    unsigned char address[16];
    if (inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1)
        return name;
    const size_t scope = name.find('%');
    if (scope == std::string::npos || scope + 1 == name.size())
        return "";
    const std::string unscoped = name.substr(0, scope);
    return inet_pton(AF_INET6, unscoped.c_str(), address) == 1 ? unscoped : "";
}

}  // namespace

TlsStream::TlsStream(std::shared_ptr<TlsContext> context, bool server, const std::string& peerName)
    : m_pContext(std::move(context)) {
    ERR_clear_error();
    if (!m_pContext || m_pContext->IsServer() != server) {
        Fail(Failure::Handshake, "the TLS context is not made for this role");
        return;
    }
    m_pSsl = SSL_new(m_pContext->Native());
    BIO* input = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(BIO_s_mem());
    if (!m_pSsl || !input || !output) {
        BIO_free(input);
        BIO_free(output);
        Fail(Failure::Handshake, "cannot make a TLS connection: " + TakeTlsErrors());
        return;
    }
    SSL_set_bio(m_pSsl, input, output);  // the SSL owns both from here
    SSL_set_msg_callback(m_pSsl, CountRecord);
    SSL_set_msg_callback_arg(m_pSsl, this);
    if (server) {
        SSL_set_accept_state(m_pSsl);
        return;
    }
    SSL_set_connect_state(m_pSsl);
    if (!CheckPeerName(peerName))
        return;
    Advance();  // the ClientHello
}

TlsStream::~TlsStream() { SSL_free(m_pSsl); }

// OpenSSL tells of every record header it reads (and of each message): the headers of records
// received are counted.
void TlsStream::CountRecord(int writing, int, int contentType, const void*, size_t, ssl_st*, void* self) {
    if (!writing && contentType == SSL3_RT_HEADER)
        ++static_cast<TlsStream*>(self)->m_nRecords;
}

// A host name is checked against the certificate's DNS names and sent as the server name
// indication; an IP address against its IP entries (it is never sent as a server name). As RFC
// 9525 has it: the subject alternative names alone (never the common name), and a wildcard only
// as a whole left-most label.
bool TlsStream::CheckPeerName(const std::string& peerName) {
    const bool verify = m_pContext->VerifiesPeer();
    if (peerName.empty()) {
        if (verify)
            Fail(Failure::Verify, "no server name to check the certificate against");
        return !verify;
    }
    const std::string address = AddressOf(peerName);
    const bool ip = !address.empty();
    if (!ip && SSL_set_tlsext_host_name(m_pSsl, peerName.c_str()) != 1) {
        Fail(Failure::Verify, "the server name " + peerName + " cannot be sent: " + TakeTlsErrors());
        return false;
    }
    if (!verify)
        return true;
    X509_VERIFY_PARAM* param = SSL_get0_param(m_pSsl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) == 1
                        : SSL_set1_host(m_pSsl, peerName.c_str()) == 1;
    if (!set) {
        Fail(Failure::Verify, "the server name " + peerName + " cannot be checked: " + TakeTlsErrors());
        return false;
    }
    return true;
}

bool TlsStream::Feed(const char* ciphertext, size_t n) {
    if (m_Failure != Failure::None)
        return false;
    if (m_bPeerClosed || m_bFin || n == 0)
        return true;  // nothing is read after the peer's close_notify
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
        if (BIO_write(SSL_get_rbio(m_pSsl), ciphertext, chunk) != chunk) {
            Fail(Failure::BadRecord, "cannot buffer received bytes");
            return false;
        }
        ciphertext += chunk;
        n -= static_cast<size_t>(chunk);
    }
    Advance();
    ReleaseIdleBuffers();
    return m_Failure == Failure::None;
}

size_t TlsStream::FeedInto(const char* ciphertext, size_t n, char* out, size_t capacity) {
    if (PlainWaiting() == 0)
        m_Direct = {out, capacity, 0};  // bytes decrypted earlier come first: none wait
    Feed(ciphertext, n);
    const size_t filled = m_Direct.filled;
    m_Direct = {};
    return filled;
}

void TlsStream::PeerFin() {
    if (m_bFin)
        return;
    // Set before Advance, because it changes what "needs more input" means: Handshake then fails,
    // and Decrypt reports Truncated. If kPlainLimit bytes are waiting, that verdict comes only
    // after ReadPlain has made room.
    m_bFin = true;
    Advance();
}

size_t TlsStream::ReadPlain(char* out, size_t capacity) {
    const size_t n = std::min(capacity, PlainWaiting());
    std::copy_n(m_Plain.data() + m_nPlainRead, n, out);
    m_nPlainRead += n;
    if (m_nPlainRead == m_Plain.size()) {
        m_Plain.clear();
        m_nPlainRead = 0;
    } else if (m_nPlainRead > m_Plain.size() / 2) {
        m_Plain.erase(0, m_nPlainRead);
        m_nPlainRead = 0;
    }
    if (n > 0)
        Advance();  // room again: the records that waited are decrypted
    ReleaseIdleBuffers();
    return n;
}

bool TlsStream::WritePlain(const char* data, size_t n) {
    // Truncated concerns only the receiving direction, so it does not block writing here or
    // close_notify in Shutdown.
    if (!m_bHandshakeDone || m_bShutdownSent || m_bPeerClosed || !m_pSsl ||
        (m_Failure != Failure::None && m_Failure != Failure::Truncated))
        return false;
    ERR_clear_error();
    while (n > 0) {
        size_t written = 0;
        const int result = SSL_write_ex(m_pSsl, data, n, &written);
        if (result != 1) {
            FailFromSsl(result, Failure::BadRecord);
            return false;
        }
        data += written;
        n -= written;
    }
    return true;
}

// Closes the sending direction only: Advance ignores m_bShutdownSent, so the peer's data is still
// decrypted afterwards.
void TlsStream::Shutdown() {
    if (m_bShutdownSent || !m_bHandshakeDone || !m_pSsl ||
        (m_Failure != Failure::None && m_Failure != Failure::Truncated))
        return;
    m_bShutdownSent = true;
    ERR_clear_error();
    SSL_shutdown(m_pSsl);  // writes close_notify; the peer's answer is not waited for
    ERR_clear_error();
}

size_t TlsStream::OutgoingSize() const { return m_pSsl ? BIO_ctrl_pending(SSL_get_wbio(m_pSsl)) : 0; }

size_t TlsStream::ReadOutgoing(char* out, size_t capacity) {
    if (!m_pSsl || capacity == 0)
        return 0;
    const int n = BIO_read(SSL_get_wbio(m_pSsl), out, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
    ReleaseIdleBuffers();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t TlsStream::TakeOutgoing(std::string& out) {
    const size_t n = OutgoingSize();
    if (n == 0)
        return 0;
    const size_t start = out.size();
    out.resize(start + n);
    const size_t taken = ReadOutgoing(out.data() + start, n);
    // Trims the string to what was really read, should ReadOutgoing return less than the size
    // asked for.
    out.resize(start + taken);
    return taken;
}

bool TlsStream::WantsInput() const {
    return m_pSsl && !InputEnded() && PlainWaiting() < kPlainLimit &&
           BIO_ctrl_pending(SSL_get_rbio(m_pSsl)) < kCipherLimit;
}

namespace {

// True when a memory buffer holds nothing and has grown beyond what is kept.
bool EmptyAndLarge(BIO* bio) {
    if (!bio || BIO_ctrl_pending(bio) != 0)
        return false;
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return memory && memory->max > TlsStream::kKeptBufferBytes;
}

}  // namespace

void TlsStream::ReleaseIdleBuffers() {
    if (m_Plain.empty() && m_Plain.capacity() > kKeptBufferBytes)
        std::string().swap(m_Plain);
    if (!m_pSsl)
        return;
    if (EmptyAndLarge(SSL_get_rbio(m_pSsl)))
        SSL_set0_rbio(m_pSsl, BIO_new(BIO_s_mem()));  // the old one is freed (a failed new one fails the next feed)
    if (EmptyAndLarge(SSL_get_wbio(m_pSsl)))
        SSL_set0_wbio(m_pSsl, BIO_new(BIO_s_mem()));
}

std::string TlsStream::Protocol() const { return m_bHandshakeDone ? SSL_get_version(m_pSsl) : ""; }

void TlsStream::Advance() {
    if (!m_pSsl || m_bPeerClosed || (m_Failure != Failure::None && m_Failure != Failure::Truncated))
        return;
    ERR_clear_error();
    // Falls through to Decrypt in the same call, since application records may have arrived
    // together with the last handshake message.
    if (!m_bHandshakeDone && !Handshake())
        return;
    Decrypt();
}

// One step of the handshake; true once it is done.
bool TlsStream::Handshake() {
    const int result = SSL_do_handshake(m_pSsl);
    if (result == 1) {
        m_bHandshakeDone = true;
        m_nRecordsAtLastData = m_nRecords;
        return true;
    }
    const int error = SSL_get_error(m_pSsl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (m_bFin)
            Fail(Failure::Handshake, "the connection ended during the TLS handshake");
        return false;
    }
    const long verified = SSL_get_verify_result(m_pSsl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        Fail(Failure::Verify, std::string("certificate verification failed: ") +
                                  X509_verify_cert_error_string(verified));
        return false;
    }
    FailFromSsl(result, Failure::Handshake);
    return false;
}

// Decrypts what was fed while fewer than kPlainLimit bytes wait.
void TlsStream::Decrypt() {
    char buffer[16 * 1024];
    while (PlainWaiting() < kPlainLimit) {
        // Into the caller's buffer while it has room (nothing waits then), else into the stream's.
        const bool direct = m_Direct.filled < m_Direct.capacity;
        char* target = direct ? m_Direct.out + m_Direct.filled : buffer;
        size_t n = 0;
        const int result = SSL_read_ex(m_pSsl, target, direct ? m_Direct.capacity - m_Direct.filled : sizeof(buffer), &n);
        if (result == 1) {
            if (direct)
                m_Direct.filled += n;
            else
                m_Plain.append(buffer, n);
            m_nRecordsAtLastData = m_nRecords;
            continue;
        }
        const int error = SSL_get_error(m_pSsl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (m_nRecords - m_nRecordsAtLastData > kMaxRecordsWithoutData) {
                Fail(Failure::NoData, "the peer sent " + std::to_string(m_nRecords - m_nRecordsAtLastData) +
                                          " TLS records in a row that carry no data");
                return;
            }
            if (m_bFin && m_Failure == Failure::None)
                Fail(Failure::Truncated, "the connection ended without close_notify");
            return;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            m_bPeerClosed = true;
            ERR_clear_error();
            return;
        }
        FailFromSsl(result, Failure::BadRecord);
        return;
    }
}

void TlsStream::Fail(Failure failure, const std::string& text) {
    if (m_Failure != Failure::None && m_Failure != Failure::Truncated)
        return;  // the first failure is the reason
    m_Failure = failure;
    m_ErrorText = text;
}

void TlsStream::FailFromSsl(int result, Failure failure) {
    std::string errors = TakeTlsErrors();
    if (errors.empty())
        errors = SSL_get_error(m_pSsl, result) == SSL_ERROR_SYSCALL ? "unexpected end of the stream"
                                                                     : "unknown TLS error";
    Fail(failure, (failure == Failure::Handshake ? "TLS handshake failed: " : "bad TLS record: ") + errors);
}

}  // namespace k7sys
