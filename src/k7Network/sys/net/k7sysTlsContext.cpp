#include "sys/net/k7sysTlsContext.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "k7Base/k7Error.h"

namespace k7sys {
namespace {

// The key-log file at path, for appending: made for it (mode 0600), or a regular file of this
// user that neither group nor others can read; never through a symbolic link, never a FIFO or a
// device (opened without waiting, then refused). -1 with the reason in *refusal otherwise.
int OpenPrivate(const char* path, std::string* refusal) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        *refusal = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        *refusal = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *refusal = "not a regular file";
    else if (st.st_uid != ::geteuid())
        *refusal = "owned by another user";
    else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        *refusal = "readable by others than its owner";
    else
        return fd;
    ::close(fd);
    return -1;
}

// The key-log file named by SSLKEYLOGFILE: opened for appending on first use and kept open; each
// line goes out whole with one write under the lock, so lines of several threads never mix.
class KeyLog {
public:
    static KeyLog& Instance() {
        static KeyLog log;
        return log;
    }

    void Append(const char* line) {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_nFd < 0)
            return;
        // OpenSSL passes the line without its newline; adding it here lets text and newline go out
        // in the same write.
        std::string text(line);
        text += '\n';
        const char* at = text.data();
        size_t left = text.size();
        // A short write continues with the rest while the lock is still held: if 100 of 170 bytes
        // went out, the next pass writes the last 70. An interrupted write is retried; any other
        // failure drops the remainder, and the session goes on.
        while (left > 0) {
            ssize_t n = ::write(m_nFd, at, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            at += n;
            left -= static_cast<size_t>(n);
        }
    }

    // Opens the file the environment names now (once per path); true when there is one and it
    // may hold keys. A refused file is logged once, with the reason.
    bool Open() {
        const char* path = ::secure_getenv("SSLKEYLOGFILE");  // not for a set-user-id program's caller
        if (!path || !*path)
            return false;
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_nFd >= 0 && m_Path == path)
            return true;
        std::string refusal;
        const int fd = OpenPrivate(path, &refusal);
        if (fd < 0) {
            if (m_Refused != path) {
                m_Refused = path;
                k7Error::SetEnv(__FILE__, __LINE__, "SSLKEYLOGFILE", K7LOG_ERROR);
                k7Error::Log("[SSLKEYLOGFILE] %s: %s; no TLS keys are written", path, refusal.c_str());
            }
            return false;
        }
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = fd;
        m_Path = path;
        return true;
    }

private:
    std::mutex m_Lock;
    int m_nFd = -1;
    std::string m_Path;
    std::string m_Refused;  // the last path refused (logged)
};

void AppendKeyLine(const SSL*, const char* line) { KeyLog::Instance().Append(line); }

void Fail(std::string* error, const std::string& what) {
    // Taken even when the caller passed no error string, so the reasons do not linger on this
    // thread's queue.
    const std::string reasons = TakeTlsErrors();
    if (error)
        *error = what + ": " + (reasons.empty() ? "unknown TLS error" : reasons);
}

SSL_CTX* NewContext(bool server, std::string* error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!context) {
        Fail(error, "cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);  // an idle connection holds no record buffers
    if (KeyLog::Instance().Open())
        SSL_CTX_set_keylog_callback(context, AppendKeyLine);
    return context;
}

}  // namespace

std::string TakeTlsErrors() {
    std::string text;
    char buffer[256];
    // ERR_get_error removes the oldest entry and gives 0 on an empty queue, which ends the loop.
    // Text beyond the buffer is cut, still terminated.
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

// Takes over the caller's reference to the context; the destructor releases it.
TlsContext::TlsContext(ssl_ctx_st* context, bool server, bool verifyPeer)
    : m_pContext(context), m_bServer(server), m_bVerifyPeer(verifyPeer) {}

TlsContext::~TlsContext() { SSL_CTX_free(m_pContext); }

std::shared_ptr<TlsContext> TlsContext::ForServer(const std::string& certChainPem, const std::string& keyPem,
                                                  const std::string& clientCaFile, std::string* error) {
    SSL_CTX* context = NewContext(true, error);
    if (!context)
        return nullptr;
    std::shared_ptr<TlsContext> made(new TlsContext(context, true, !clientCaFile.empty()));
    if (SSL_CTX_use_certificate_chain_file(context, certChainPem.c_str()) != 1) {
        Fail(error, "cannot read the certificate chain " + certChainPem);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        Fail(error, mismatch ? "the private key " + keyPem + " does not match the certificate " + certChainPem
                             : "cannot read the private key " + keyPem);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        Fail(error, "the private key " + keyPem + " does not match the certificate " + certChainPem);
        return nullptr;
    }
    if (!clientCaFile.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.c_str());
        if (!names || SSL_CTX_load_verify_locations(context, clientCaFile.c_str(), nullptr) != 1) {
            if (names)
                sk_X509_NAME_pop_free(names, X509_NAME_free);
            Fail(error, "cannot read the client CA file " + clientCaFile);
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(context, names);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // OpenSSL refuses to resume a session whose client was verified (internal_error) unless the
    // context names itself. The name needs to tell no two contexts apart: a session resumes only
    // where it was made anyway (session cache and ticket keys belong to the context).
    static const unsigned char kSessionIdContext[] = "k7NetworkDx server";
    if (SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof(kSessionIdContext) - 1) != 1) {
        Fail(error, "cannot set the TLS session id context");
        return nullptr;
    }
    return made;
}

std::shared_ptr<TlsContext> TlsContext::ForClient(const std::string& caFile, bool verifyPeer, std::string* error) {
    SSL_CTX* context = NewContext(false, error);
    if (!context)
        return nullptr;
    std::shared_ptr<TlsContext> made(new TlsContext(context, false, verifyPeer));
    // Returns before caFile is looked at, so a bad path causes no error when verification is off.
    if (!verifyPeer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return made;
    }
    const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                       : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1;
    if (!loaded) {
        Fail(error, caFile.empty() ? std::string("cannot read the system's CA store")
                                   : "cannot read the CA file " + caFile);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return made;
}

}  // namespace k7sys
