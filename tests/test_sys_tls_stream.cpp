// TLS over memory buffers: a client stream and a server stream wired back to back, the bytes each
// has to send handed to the other. The handshake, bytes both ways (more than the stream holds
// decrypted at once), close_notify, a stream that ends without it, bad records, refused
// certificates, a ClientHello cut at every byte, the key log, and the contexts' settings.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "k7TestPeer.h"
#include "k7TestSupport.h"
#include "k7TlsTestPki.h"
#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysTlsStream.h"

using namespace k7test;
using k7sys::TlsContext;
using k7sys::TlsStream;
using Failure = TlsStream::Failure;

namespace {

// A CA, a server certificate for "localhost" and 127.0.0.1, and contexts of both roles.
struct Pki {
    TempDir dir;
    TestPki pki{dir.Path()};
    TestPki::Issued server = pki.Issue("server", {"localhost"}, {"127.0.0.1"});

    std::shared_ptr<TlsContext> ServerContext(const TestPki::Issued& issued, const std::string& clientCa = "") {
        std::string error;
        auto context = TlsContext::ForServer(issued.cert, issued.key, clientCa, &error);
        EXPECT_TRUE(context) << error;
        return context;
    }
    std::shared_ptr<TlsContext> ServerContext() { return ServerContext(server); }
    std::shared_ptr<TlsContext> ClientContext(bool verify = true) {
        std::string error;
        auto context = TlsContext::ForClient(pki.CaFile(), verify, &error);
        EXPECT_TRUE(context) << error;
        return context;
    }
};

// Hands each side's outgoing bytes to the other until neither has any left.
void Exchange(TlsStream& client, TlsStream& server) {
    for (int round = 0; round < 100; ++round) {
        std::string toServer, toClient;
        client.TakeOutgoing(toServer);
        if (!toServer.empty())
            server.Feed(toServer.data(), toServer.size());
        server.TakeOutgoing(toClient);
        if (!toClient.empty())
            client.Feed(toClient.data(), toClient.size());
        if (toServer.empty() && toClient.empty())
            return;
    }
    ADD_FAILURE() << "the streams kept sending";
}

std::string ReadAll(TlsStream& stream) {
    std::string out;
    char buffer[3000];  // smaller than a record: reads take records in parts
    while (size_t n = stream.ReadPlain(buffer, sizeof(buffer)))
        out.append(buffer, n);
    return out;
}

struct Pair {
    std::unique_ptr<TlsStream> client, server;
    Pair(Pki& pki, const std::string& name = "localhost")
        : client(std::make_unique<TlsStream>(pki.ClientContext(), false, name)),
          server(std::make_unique<TlsStream>(pki.ServerContext(), true, "")) {
        Exchange(*client, *server);
    }
};

TEST(TlsStream, HandshakeThenFramesBothWays) {
    Pki pki;
    Pair pair(pki);
    ASSERT_TRUE(pair.client->HandshakeDone()) << pair.client->ErrorText();
    ASSERT_TRUE(pair.server->HandshakeDone()) << pair.server->ErrorText();
    EXPECT_EQ(pair.client->Protocol(), "TLSv1.3");
    EXPECT_EQ(pair.client->failure(), Failure::None);

    // Both ways, more than the stream decrypts at once, in frames of every size up to the largest.
    std::string up, down;
    for (unsigned i = 0; up.size() < 3 * TlsStream::kPlainLimit; ++i)
        up += Frame(static_cast<uint16_t>(i), Pattern((i * 977) % 8909, i));
    down = up.substr(up.size() / 3) + up.substr(0, up.size() / 3);
    ASSERT_TRUE(pair.client->WritePlain(up.data(), up.size()));
    ASSERT_TRUE(pair.server->WritePlain(down.data(), down.size()));
    std::string atServer, atClient;
    std::string toServer, toClient;
    pair.client->TakeOutgoing(toServer);
    pair.server->TakeOutgoing(toClient);
    ASSERT_TRUE(pair.server->Feed(toServer.data(), toServer.size()));
    ASSERT_TRUE(pair.client->Feed(toClient.data(), toClient.size()));
    // Decrypting paused at the limit: the stream wants nothing more from the socket meanwhile.
    EXPECT_LE(pair.server->PlainWaiting(), TlsStream::kPlainLimit + 16 * 1024);
    EXPECT_FALSE(pair.server->WantsInput());
    atServer = ReadAll(*pair.server);
    atClient = ReadAll(*pair.client);
    EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size();
    EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size();
    EXPECT_TRUE(pair.server->WantsInput());
}

// Fed with a buffer of its caller's, the stream decrypts into it while nothing waits decrypted,
// and keeps the rest after those bytes: fed in pieces of every size into buffers of every size,
// the bytes come out whole and in order, straight into the buffers where they fit.
TEST(TlsStream, FeedIntoDecryptsIntoTheCallersBufferAndKeepsTheRestInOrder) {
    Pki pki;
    for (const size_t capacity : {size_t{1}, size_t{100}, size_t{8912}, size_t{64 * 1024}}) {
        SCOPED_TRACE(capacity);
        Pair pair(pki);
        std::string sent;
        for (unsigned i = 0; sent.size() < 200 * 1024; ++i)
            sent += Frame(static_cast<uint16_t>(i), Pattern((i * 1277) % 8909, i));
        ASSERT_TRUE(pair.client->WritePlain(sent.data(), sent.size()));
        std::string ciphertext;
        pair.client->TakeOutgoing(ciphertext);
        std::string received;
        size_t direct = 0;
        std::vector<char> buffer(capacity);
        size_t piece = 1;
        for (size_t at = 0, round = 0; at < ciphertext.size(); at += piece, piece = piece * 3 % 20011 + 1, ++round) {
            piece = std::min(piece, ciphertext.size() - at);
            const bool waiting = pair.server->PlainWaiting() > 0;
            const size_t n = pair.server->FeedInto(ciphertext.data() + at, piece, buffer.data(), buffer.size());
            if (waiting) {
                EXPECT_EQ(n, 0u) << "bytes went into the buffer ahead of decrypted ones that waited";
            }
            direct += n;
            received.append(buffer.data(), n);
            if (round % 2 == 0)
                received += ReadAll(*pair.server);  // every other round the rest waits into the next
        }
        received += ReadAll(*pair.server);
        EXPECT_EQ(pair.server->failure(), Failure::None) << pair.server->ErrorText();
        EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
        EXPECT_GT(direct, 0u);
    }
}

// close_notify ends the stream in order: what came before it is read, nothing after it is.
TEST(TlsStream, CloseNotifyIsAnOrderlyEndAndLaterRecordsAreDropped) {
    Pki pki;
    Pair pair(pki);
    const std::string before = Frame(1, "before"), after = Frame(2, "after");
    std::string wire;
    ASSERT_TRUE(pair.client->WritePlain(before.data(), before.size()));
    pair.client->Shutdown();
    EXPECT_TRUE(pair.client->ShutdownSent());
    EXPECT_FALSE(pair.client->WritePlain(after.data(), after.size()));
    pair.client->TakeOutgoing(wire);
    // A record that follows close_notify on the wire (made by a second connection's keys would
    // be garbage; any bytes will do: none of them may be read).
    wire += std::string("\x17\x03\x03\x00\x05hello", 10);
    ASSERT_TRUE(pair.server->Feed(wire.data(), wire.size()));
    EXPECT_TRUE(pair.server->PeerClosed());
    EXPECT_EQ(ReadAll(*pair.server), before);
    ASSERT_TRUE(pair.server->Feed(after.data(), after.size()));
    pair.server->PeerFin();
    EXPECT_EQ(pair.server->failure(), Failure::None);
    EXPECT_EQ(ReadAll(*pair.server), "");
    EXPECT_FALSE(pair.server->WantsInput());
}

// The stream ends without close_notify: every whole record before the end is read, then the
// stream says Truncated, never an orderly close. A record cut by the end (here one that
// announces 16 KiB and brings 10 bytes) is not delivered.
TEST(TlsStream, EndWithoutCloseNotifyIsTruncation) {
    struct Case {
        const char* name;
        std::string tail;  // bytes after the whole records
    };
    const std::vector<Case> cases = {
        {"after whole records", ""},
        {"inside a record announcing 16 KiB", std::string("\x17\x03\x03\x40\x00", 5) + std::string(10, 'x')},
        {"inside a record header", std::string("\x17\x03", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pki pki;
        Pair pair(pki);
        std::string frames;
        for (int i = 0; i < 3; ++i)
            frames += Frame(static_cast<uint16_t>(i), Pattern(5000, i));
        ASSERT_TRUE(pair.server->WritePlain(frames.data(), frames.size()));
        std::string wire;
        pair.server->TakeOutgoing(wire);
        wire += c.tail;
        ASSERT_TRUE(pair.client->Feed(wire.data(), wire.size()));
        EXPECT_EQ(pair.client->failure(), Failure::None);  // a cut record may still be completed
        EXPECT_TRUE(pair.client->WantsInput());
        pair.client->PeerFin();
        EXPECT_EQ(pair.client->failure(), Failure::Truncated);
        EXPECT_FALSE(pair.client->PeerClosed());
        EXPECT_EQ(ReadAll(*pair.client), frames);
    }
}

// A record that does not decrypt, or is not a record at all, ends the stream with BadRecord and
// an alert to send; nothing of it is delivered.
TEST(TlsStream, BadRecordFailsTheStreamWithAnAlert) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"application data that does not decrypt", std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'z')},
        {"an unknown record type", std::string("\x63\x03\x03\x00\x04", 5) + "abcd"},
        {"a record longer than the protocol allows", std::string("\x17\x03\x03\x7f\xff", 5) + std::string(100, 'q')},
    };
    for (const auto& [name, record] : cases) {
        SCOPED_TRACE(name);
        Pki pki;
        Pair pair(pki);
        EXPECT_FALSE(pair.server->Feed(record.data(), record.size()));
        EXPECT_EQ(pair.server->failure(), Failure::BadRecord);
        EXPECT_NE(pair.server->ErrorText(), "");
        EXPECT_GT(pair.server->OutgoingSize(), 0u) << "no alert for the peer";
        EXPECT_EQ(ReadAll(*pair.server), "");
        const std::string frame = Frame(1, "x");
        EXPECT_FALSE(pair.server->WritePlain(frame.data(), frame.size()));
        EXPECT_FALSE(pair.server->WantsInput());
    }
}

// The client refuses a server certificate that is not for the name it was given, expired, not
// yet valid, or from a CA it does not trust; it accepts the right DNS name or IP address. The
// server then sees the client's alert as a failed handshake.
TEST(TlsStream, ClientChecksTheServersCertificate) {
    struct Case {
        const char* name;
        const char* peerName;
        long validFrom, validTo;
        bool unknownCa;
        const char* refusal;  // part of the error text; null: accepted
    };
    const std::vector<Case> cases = {
        {"right host name", "localhost", -1, 30, false, nullptr},
        {"right IP address", "127.0.0.1", -1, 30, false, nullptr},
        {"wrong host name", "other.example", -1, 30, false, "hostname mismatch"},
        {"wrong IP address", "127.0.0.2", -1, 30, false, "IP address mismatch"},
        {"IP address given as a host name entry", "10.0.0.1", -1, 30, false, "IP address mismatch"},
        {"expired", "localhost", -10, -1, false, "certificate has expired"},
        {"not yet valid", "localhost", 2, 30, false, "certificate is not yet valid"},
        {"unknown CA", "localhost", -1, 30, true, "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pki pki;
        TestPki other(pki.dir.Path(), "other", "another CA");
        TestPki& issuer = c.unknownCa ? other : pki.pki;
        auto issued = issuer.Issue("leaf", {"localhost", "10.0.0.1"}, {"127.0.0.1"}, c.validFrom, c.validTo);
        TlsStream client(pki.ClientContext(), false, c.peerName);
        TlsStream server(pki.ServerContext(issued), true, "");
        Exchange(client, server);
        if (!c.refusal) {
            EXPECT_TRUE(client.HandshakeDone()) << client.ErrorText();
            EXPECT_TRUE(server.HandshakeDone()) << server.ErrorText();
            continue;
        }
        EXPECT_FALSE(client.HandshakeDone());
        EXPECT_EQ(client.failure(), Failure::Verify);
        EXPECT_NE(client.ErrorText().find(c.refusal), std::string::npos) << client.ErrorText();
        EXPECT_FALSE(server.HandshakeDone());
        EXPECT_EQ(server.failure(), Failure::Handshake) << server.ErrorText();
        const std::string frame = Frame(1, "secret");
        EXPECT_FALSE(client.WritePlain(frame.data(), frame.size()));
    }
}

// Names are checked as RFC 9525 has it: against the subject alternative names alone (a common
// name is never a fallback), a wildcard only as a whole left-most label. A scoped IPv6 literal
// is an address: checked against the certificate's IP entries without its scope, never sent as
// the server name.
TEST(TlsStream, NamesAreCheckedAgainstSubjectAlternativeNamesOnly) {
    struct Case {
        const char* name;
        const char* leaf;  // the certificate's common name (and file name)
        std::vector<std::string> dnsNames, ipAddresses;
        const char* peerName;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a common name and no alternative names", "localhost", {}, {}, "localhost", false},
        {"a common name beside other alternative names", "localhost", {"other.example"}, {}, "localhost", false},
        {"a whole-label wildcard", "wild", {"*.k7.test"}, {}, "game.k7.test", true},
        {"a wildcard covers one label only", "wild", {"*.k7.test"}, {}, "a.game.k7.test", false},
        {"a partial-label wildcard", "partial", {"g*.k7.test"}, {}, "game.k7.test", false},
        {"a scoped link-local address", "linklocal", {}, {"fe80::1"}, "fe80::1%lo", true},
        {"a scoped address of another host", "linklocal", {}, {"fe80::2"}, "fe80::1%lo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pki pki;
        auto issued = pki.pki.Issue(c.leaf, c.dnsNames, c.ipAddresses);
        TlsStream client(pki.ClientContext(), false, c.peerName);
        ASSERT_EQ(client.failure(), Failure::None) << client.ErrorText();
        std::string hello;
        client.TakeOutgoing(hello);
        EXPECT_EQ(hello.find("fe80:"), std::string::npos) << "an address went out as the server name";
        TlsStream server(pki.ServerContext(issued), true, "");
        server.Feed(hello.data(), hello.size());
        Exchange(client, server);
        EXPECT_EQ(client.HandshakeDone(), c.accepted) << client.ErrorText();
        EXPECT_EQ(client.failure(), c.accepted ? Failure::None : Failure::Verify) << client.ErrorText();
    }
}

// A client that verifies needs a name to check; a client made not to verify (the switch for
// tests) accepts any certificate under any name.
TEST(TlsStream, VerificationNeedsANameAndOnlyItsAbsenceSkipsIt) {
    Pki pki;
    TlsStream nameless(pki.ClientContext(), false, "");
    EXPECT_EQ(nameless.failure(), Failure::Verify);
    EXPECT_EQ(nameless.OutgoingSize(), 0u) << "no ClientHello without a name to check";

    TestPki other(pki.dir.Path(), "other", "another CA");
    auto stranger = other.Issue("stranger", {"stranger.example"}, {}, -10, -1);
    TlsStream client(pki.ClientContext(false), false, "localhost");
    TlsStream server(pki.ServerContext(stranger), true, "");
    Exchange(client, server);
    EXPECT_TRUE(client.HandshakeDone()) << client.ErrorText();
    EXPECT_TRUE(server.HandshakeDone()) << server.ErrorText();
}

// A ClientHello cut after every byte: the server waits for the rest (no failure, nothing sent),
// and the end of the stream there is a failed handshake. Fed one byte at a time, the server
// answers once the last byte is in, and not before.
TEST(TlsStream, ClientHelloCutAtEveryByte) {
    Pki pki;
    auto serverContext = pki.ServerContext();
    TlsStream client(pki.ClientContext(), false, "localhost");
    std::string hello;
    client.TakeOutgoing(hello);
    ASSERT_GT(hello.size(), 100u);
    for (size_t cut = 1; cut < hello.size(); ++cut) {
        TlsStream server(serverContext, true, "");
        ASSERT_TRUE(server.Feed(hello.data(), cut)) << cut << ": " << server.ErrorText();
        ASSERT_EQ(server.failure(), Failure::None) << cut;
        ASSERT_EQ(server.OutgoingSize(), 0u) << cut;
        ASSERT_TRUE(server.WantsInput()) << cut;
        server.PeerFin();
        ASSERT_EQ(server.failure(), Failure::Handshake) << cut;
        ASSERT_FALSE(server.HandshakeDone()) << cut;
    }
    TlsStream server(serverContext, true, "");
    for (size_t i = 0; i < hello.size(); ++i) {
        ASSERT_EQ(server.OutgoingSize(), 0u) << i;
        ASSERT_TRUE(server.Feed(hello.data() + i, 1)) << i << ": " << server.ErrorText();
    }
    EXPECT_GT(server.OutgoingSize(), 0u);
    Exchange(client, server);
    EXPECT_TRUE(client.HandshakeDone()) << client.ErrorText();
    EXPECT_TRUE(server.HandshakeDone()) << server.ErrorText();
}

// Bytes that are no ClientHello fail the server's handshake at once.
TEST(TlsStream, GarbageInsteadOfAClientHelloFailsTheHandshake) {
    Pki pki;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"a frame", Frame(7, "hello")},
        {"a handshake record holding no ClientHello", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)},
        {"zeros", std::string(64, '\0')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TlsStream server(pki.ServerContext(), true, "");
        EXPECT_FALSE(server.Feed(bytes.data(), bytes.size()));
        EXPECT_EQ(server.failure(), Failure::Handshake);
        EXPECT_NE(server.ErrorText(), "");
        EXPECT_FALSE(server.HandshakeDone());
    }
}

// A server made with a client CA file requires a certificate from that CA.
TEST(TlsStream, ServerThatAsksForClientCertificatesRefusesAClientWithout) {
    Pki pki;
    TlsStream client(pki.ClientContext(), false, "localhost");
    TlsStream server(pki.ServerContext(pki.server, pki.pki.CaFile()), true, "");
    Exchange(client, server);
    EXPECT_FALSE(server.HandshakeDone());
    EXPECT_TRUE(server.failure() == Failure::Handshake || server.failure() == Failure::Verify);
    EXPECT_NE(server.ErrorText().find("certificate"), std::string::npos) << server.ErrorText();
    // The client learns it from the server's alert (after its own handshake under TLS 1.3).
    EXPECT_NE(client.failure(), Failure::None);
}

// A peer that offers at most TLS 1.1 is refused.
TEST(TlsStream, ProtocolsBelowTls12AreRefused) {
    Pki pki;
    SSL_CTX* old = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(old, 0);
    SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
    SSL* ssl = SSL_new(old);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char hello[4096];
    int n = BIO_read(out, hello, sizeof(hello));
    TlsStream server(pki.ServerContext(), true, "");
    if (n > 0) {
        EXPECT_FALSE(server.Feed(hello, static_cast<size_t>(n)));
        EXPECT_EQ(server.failure(), Failure::Handshake);
        EXPECT_NE(server.ErrorText().find("protocol"), std::string::npos) << server.ErrorText();
    } else {
        // This OpenSSL cannot even offer TLS 1.1: nothing can reach the server that way.
        EXPECT_EQ(SSL_get_error(ssl, -1), SSL_ERROR_SSL);
    }
    SSL_free(ssl);
    SSL_CTX_free(old);
}

TEST(TlsStream, ContextsRefuseRenegotiationAndCompression) {
    Pki pki;
    for (const auto& context : {pki.ServerContext(), pki.ClientContext()}) {
        const uint64_t options = SSL_CTX_get_options(context->Native());
        EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
        EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context->Native()), TLS1_2_VERSION);
    }
}

TEST(TlsStream, ContextsSayWhyTheyCannotBeMade) {
    Pki pki;
    auto stranger = TestPki(pki.dir.Path(), "other").Issue("stranger", {"localhost"}, {});
    struct Case {
        const char* name;
        std::string cert, key, clientCa;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing chain", pki.dir.File("none.pem"), pki.server.key, "", "cannot read the certificate chain"},
        {"missing key", pki.server.cert, pki.dir.File("none.key"), "", "cannot read the private key"},
        {"key of another certificate", pki.server.cert, stranger.key, "", "does not match"},
        {"missing client CA", pki.server.cert, pki.server.key, pki.dir.File("none-ca.pem"),
         "cannot read the client CA file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(TlsContext::ForServer(c.cert, c.key, c.clientCa, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(TlsContext::ForClient(pki.dir.File("none-ca.pem"), true, &error));
    EXPECT_NE(error.find("cannot read the CA file"), std::string::npos) << error;
}

// One handshake between contexts made while SSLKEYLOGFILE names path.
void HandshakeWithKeyLog(Pki& pki, const std::string& path) {
    ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
    {
        TlsStream client(pki.ClientContext(), false, "localhost");
        TlsStream server(pki.ServerContext(), true, "");
        Exchange(client, server);
        EXPECT_TRUE(client.HandshakeDone()) << client.ErrorText();
    }
    ::unsetenv("SSLKEYLOGFILE");
}

// With SSLKEYLOGFILE set, both ends append their secrets in the NSS key-log format: whole lines
// "LABEL client-random secret", the same client random on every line of one connection.
TEST(TlsStream, KeyLogFileGetsBothEndsSecretsInNssFormat) {
    Pki pki;
    const std::string path = pki.dir.File("keys.log");
    WriteFile(path, "# kept\n");
    ::chmod(path.c_str(), 0600);
    HandshakeWithKeyLog(pki, path);
    std::istringstream lines(ReadFile(path));
    std::string line, random;
    std::vector<std::string> labels;
    std::getline(lines, line);
    EXPECT_EQ(line, "# kept");  // appended, not rewritten
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label, clientRandom, secret, extra;
        fields >> label >> clientRandom >> secret;
        EXPECT_FALSE(fields >> extra) << line;
        EXPECT_EQ(clientRandom.size(), 64u) << line;
        EXPECT_GE(secret.size(), 64u) << line;
        if (random.empty())
            random = clientRandom;
        EXPECT_EQ(clientRandom, random);
        labels.push_back(label);
    }
    for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"})
        EXPECT_EQ(std::count(labels.begin(), labels.end(), label), 2) << label;  // one line from each end

    // A context made while the variable is not set logs nothing.
    const std::string before = ReadFile(path);
    TlsStream client(pki.ClientContext(), false, "localhost");
    TlsStream server(pki.ServerContext(), true, "");
    Exchange(client, server);
    ASSERT_TRUE(client.HandshakeDone());
    EXPECT_EQ(ReadFile(path), before);
}

// A peer whose records carry work and no data (key updates that each ask for one back): more
// than kMaxRecordsWithoutData of them in a row end the stream (Failure::NoData), with the reason;
// a byte of data between runs keeps it going.
TEST(TlsStream, ARunOfRecordsWithoutDataEndsTheStream) {
    const struct {
        const char* name;
        bool dataBetween;  // a byte of data after every 64 records
        bool ends;
    } cases[] = {
        {"key updates", false, true},
        {"key updates with data between", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pki pki;
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        SSL* peer = SSL_new(context);
        SSL_set_bio(peer, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(peer);
        TlsStream server(pki.ServerContext(), true, "");
        // Hands the peer's bytes to the stream and the stream's back, as far as they go.
        auto pump = [&] {
            for (int round = 0; round < 10; ++round) {
                SSL_do_handshake(peer);
                std::string out(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(peer))), '\0');
                if (!out.empty())
                    BIO_read(SSL_get_wbio(peer), out.data(), static_cast<int>(out.size()));
                server.Feed(out.data(), out.size());
                std::string back;
                server.TakeOutgoing(back);
                if (!back.empty())
                    BIO_write(SSL_get_rbio(peer), back.data(), static_cast<int>(back.size()));
                if (out.empty() && back.empty())
                    return;
            }
        };
        pump();
        ASSERT_TRUE(server.HandshakeDone()) << server.ErrorText();
        std::string plain;
        for (int sent = 1; sent <= 4 * static_cast<int>(TlsStream::kMaxRecordsWithoutData) && server.failure() == Failure::None; ++sent) {
            SSL_key_update(peer, SSL_KEY_UPDATE_REQUESTED);
            pump();
            size_t written = 0;
            if (c.dataBetween && sent % 64 == 0)
                SSL_write_ex(peer, "x", 1, &written);
            pump();
            plain += ReadAll(server);
        }
        EXPECT_EQ(server.failure(), c.ends ? Failure::NoData : Failure::None) << server.ErrorText();
        if (c.ends) {
            EXPECT_NE(server.ErrorText().find("records in a row that carry no data"), std::string::npos)
                << server.ErrorText();
        }
        EXPECT_EQ(plain, c.dataBetween ? std::string(4 * TlsStream::kMaxRecordsWithoutData / 64, 'x') : "");
        SSL_free(peer);
        SSL_CTX_free(context);
    }
}

// The key log is opened only where no one but its owner can read it: a file made for it (mode
// 0600), or the owner's own regular file that group and others cannot read. Anything else (a
// file others may read, a symbolic link, a FIFO, another user's file) is refused with a logged
// reason, and no key is written there.
TEST(TlsStream, KeyLogFileIsUsedOnlyWhenPrivate) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& elsewhere)> make;
        bool used;
    };
    // An empty file of this user at path with mode.
    const auto fileWithMode = [](mode_t mode) {
        return [mode](const std::string& path, const std::string&) {
            WriteFile(path, "");
            ::chmod(path.c_str(), mode);
        };
    };
    const std::vector<Case> cases = {
        {"a new file", [](const std::string&, const std::string&) {}, true},
        {"the owner's file, mode 0600", fileWithMode(0600), true},
        {"readable by others", fileWithMode(0644), false},
        {"readable by the group", fileWithMode(0640), false},
        {"a symbolic link to a private file",
         [](const std::string& path, const std::string& elsewhere) {
             WriteFile(elsewhere, "");
             ::chmod(elsewhere.c_str(), 0600);
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         false},
        {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         false},
        {"another user's file",
         [](const std::string& path, const std::string&) {
             WriteFile(path, "");
             ::chmod(path.c_str(), 0600);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() != 0},  // (only root can give a file away)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pki pki;
        const std::string path = pki.dir.File("keys.log");
        const std::string elsewhere = pki.dir.File("target.log");
        c.make(path, elsewhere);
        LogCapture log;
        HandshakeWithKeyLog(pki, path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (c.used) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_NE(ReadFile(path).find("CLIENT_TRAFFIC_SECRET_0"), std::string::npos);
            EXPECT_FALSE(log.Contains(path));
            continue;
        }
        EXPECT_TRUE(log.Contains(path)) << "no reason logged";
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadFile(path), "");
        }
        if (::lstat(elsewhere.c_str(), &st) == 0) {
            EXPECT_EQ(ReadFile(elsewhere), "");
        }
    }
}

}  // namespace
