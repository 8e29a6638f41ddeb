// TlsStream: one connection's TLS, worked over memory buffers (an SSL with two memory BIOs).
//
// It holds no descriptor: the owner feeds it the bytes that came from the socket (Feed), sends
// what it has to send (ReadOutgoing / TakeOutgoing: handshake messages, records, alerts), and
// tells it when the socket's stream ended (PeerFin). So a completion port, a polled client
// socket and a fuzz program all drive it the same way. The handshake runs as bytes arrive; a
// client's first message is ready once the stream is made. Decrypted bytes wait inside until
// read (ReadPlain); decrypting pauses while kPlainLimit bytes wait, and the owner stops reading
// the socket while WantsInput() is false, so a peer cannot make it hold more than about
// kPlainLimit + kCipherLimit bytes. Plain bytes are written (WritePlain) only once the handshake
// is done: before it the owner holds them. Shutdown queues close_notify.
//
// Ends: close_notify from the peer is an orderly end (PeerClosed: nothing fed after it is
// delivered). The socket's end without close_notify is Failure::Truncated once the whole records
// before it are decrypted: the owner delivers what they held, then reports a reset, never an
// orderly close. A failed handshake is Failure::Handshake (Failure::Verify when the peer's
// certificate or name was refused), a record that does not decrypt Failure::BadRecord; the
// alert OpenSSL answers with waits in the outgoing bytes, and ErrorText() says why. After the
// handshake, a run of more than kMaxRecordsWithoutData records that yield no plain byte (key
// updates, tickets, warning alerts: work TLS does that no frame asks for) is Failure::NoData:
// a peer cannot keep the stream busy, or make it answer, without sending data. RecordsReceived
// counts every record the stream has taken in, so that its owner can bound the work one look at
// the socket does.
//
// Memory: an idle stream gives back what a burst grew. OpenSSL's record buffers go once they are
// empty (SSL_MODE_RELEASE_BUFFERS, set on every context), and so do the memory buffers and the
// decrypted bytes' buffer once they are empty and hold more than kKeptBufferBytes.
//
// A client checks the server's certificate against its context's CA store and its name against
// peerName: a host name (matched against the certificate's DNS names, never its common name; a
// wildcard only as a whole left-most label), or an IP address, an IPv6 one with or without its
// scope (matched against the certificate's IP entries). The host name also goes out as the
// server name indication; an address never does.
//
// Ownership and threads: owns its SSL and both buffers; shares the context. Not thread-safe:
// the owner's lock guards every call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ssl_st;

namespace k7sys {

class TlsContext;

class TlsStream {
public:
    enum class Failure { None, Handshake, BadRecord, Truncated, Verify, NoData };

    static constexpr size_t kPlainLimit = 64 * 1024;   // decrypted bytes held before decrypting pauses
    static constexpr size_t kCipherLimit = 64 * 1024;  // fed bytes held before WantsInput says no
    // Records in a row after the handshake that may yield no plain byte: a healthy peer sends
    // a few session tickets and, now and then, a key update.
    static constexpr uint64_t kMaxRecordsWithoutData = 128;
    // An empty buffer larger than this is given back.
    static constexpr size_t kKeptBufferBytes = 4 * 1024;

    // server must be the context's role. peerName: the name (or IP address) a client checks the
    // server's certificate against; ignored by a server. A client that verifies and is given no
    // name fails at once (Failure::Verify): a certificate of any name would pass.
    TlsStream(std::shared_ptr<TlsContext> context, bool server, const std::string& peerName);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Takes n bytes that came from the socket and works them (handshake, decryption). False when
    // the connection must end (failure() tells why); bytes fed after the peer's close_notify are
    // dropped.
    bool Feed(const char* ciphertext, size_t n);
    // As Feed, and while no decrypted byte waits, decrypts straight into out (up to capacity)
    // instead of into the stream's own buffer: the count put there. What is decrypted beyond it
    // waits for ReadPlain, after those bytes.
    size_t FeedInto(const char* ciphertext, size_t n, char* out, size_t capacity);
    // The socket's stream ended (the peer's FIN, or a reset).
    void PeerFin();
    // Copies up to capacity decrypted bytes into out and takes them; 0 when none wait.
    size_t ReadPlain(char* out, size_t capacity);
    size_t PlainWaiting() const { return m_Plain.size() - m_nPlainRead; }
    // Encrypts n bytes into records. False, taking nothing, before the handshake is done, after
    // Shutdown or the peer's close_notify, or after a failure.
    bool WritePlain(const char* data, size_t n);
    // Queues close_notify (once; only after the handshake): no plain byte is written after it.
    void Shutdown();

    // Bytes waiting to be sent to the peer.
    size_t OutgoingSize() const;
    // Copies up to capacity of them into out and takes them; the count.
    size_t ReadOutgoing(char* out, size_t capacity);
    // Appends all of them to out and takes them; the count.
    size_t TakeOutgoing(std::string& out);

    // True while the stream can use more bytes from the socket.
    bool WantsInput() const;
    bool HandshakeDone() const { return m_bHandshakeDone; }
    bool PeerClosed() const { return m_bPeerClosed; }
    bool ShutdownSent() const { return m_bShutdownSent; }
    // True once nothing more will come from the peer: close_notify, the socket's end, a failure.
    bool InputEnded() const { return m_bPeerClosed || m_bFin || m_Failure != Failure::None; }
    Failure failure() const { return m_Failure; }
    // Records taken in from the peer so far (decrypted or not, data or not).
    uint64_t RecordsReceived() const { return m_nRecords; }
    const std::string& ErrorText() const { return m_ErrorText; }
    // The protocol agreed ("TLSv1.3"), or "" before the handshake is done.
    std::string Protocol() const;

private:
    void Advance();
    // Gives back the buffers that are empty and larger than kKeptBufferBytes.
    void ReleaseIdleBuffers();
    bool Handshake();
    void Decrypt();
    void Fail(Failure failure, const std::string& text);
    void FailFromSsl(int result, Failure failure);
    bool CheckPeerName(const std::string& peerName);
    static void CountRecord(int writing, int version, int contentType, const void* bytes, size_t length,
                            ssl_st* ssl, void* self);

    std::shared_ptr<TlsContext> m_pContext;
    ssl_st* m_pSsl = nullptr;
    std::string m_Plain;  // decrypted bytes; m_Plain[m_nPlainRead..] not read yet
    // The caller's buffer during FeedInto (null otherwise): decrypted bytes go there first.
    struct DirectTarget {
        char* out = nullptr;
        size_t capacity = 0;
        size_t filled = 0;
    } m_Direct;
    size_t m_nPlainRead = 0;
    uint64_t m_nRecords = 0;             // records received
    uint64_t m_nRecordsAtLastData = 0;   // RecordsReceived when a plain byte last came (or the handshake ended)
    bool m_bHandshakeDone = false;
    bool m_bPeerClosed = false;
    bool m_bFin = false;
    bool m_bShutdownSent = false;
    Failure m_Failure = Failure::None;
    std::string m_ErrorText;
};

}  // namespace k7sys
