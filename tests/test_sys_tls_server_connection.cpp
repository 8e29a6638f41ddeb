// The TLS of one accepted connection as the completion port drives it, without sockets: a client
// stream and the server connection hand each other their bytes in memory. The handshake, bytes
// written before it ends, the ways a connection ends and the cause each one gets, and the cap of
// a listener's handshakes in progress.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "k7TlsServerKit.h"
#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysTlsServerConnection.h"
#include "sys/net/k7sysTlsStream.h"
#include "sys/net/k7sysWriteQueue.h"

using k7sys::EndCause;
using k7sys::TlsContext;
using k7sys::TlsListener;
using k7sys::TlsServerConnection;
using k7sys::TlsStream;
using k7sys::WriteQueue;
using k7tlstest::Pki;

namespace {

std::shared_ptr<TlsContext> ServerContext() {
    Pki& pki = Pki::Get();
    std::string error;
    auto context = TlsContext::ForServer(pki.server.certFile, pki.server.keyFile, "", &error);
    EXPECT_NE(context, nullptr) << error;
    return context;
}

std::shared_ptr<TlsContext> ClientContext() {
    std::string error;
    auto context = TlsContext::ForClient(Pki::Get().serverCa.certFile, true, &error);
    EXPECT_NE(context, nullptr) << error;
    return context;
}

// What a write queue holds, taken out through a socket pair (the queue's only way out).
std::string Drain(WriteQueue& queue) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string bytes;
    while (!queue.Empty()) {
        EXPECT_GE(queue.SendTo(pair[0]), 0);
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return bytes;
}

// An address as the accept gives it: IPv4 or IPv6 text.
sockaddr_storage Address(const char* text) {
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return address;
}

// A client stream and a server connection joined in memory.
class Pair {
public:
    explicit Pair(std::shared_ptr<TlsListener> listener, const char* peer = "127.0.0.1")
        : client(ClientContext(), false, "localhost"), server(std::move(listener), Address(peer), 0) {}

    // Hands bytes both ways until neither side has anything to say.
    void Pump() {
        for (int round = 0; round < 20; ++round) {
            std::string toServer;
            client.TakeOutgoing(toServer);
            if (!toServer.empty())
                server.Receive(toServer.data(), toServer.size(), toClient);
            std::string bytes = Drain(toClient);
            if (!bytes.empty())
                client.Feed(bytes.data(), bytes.size());
            if (toServer.empty() && bytes.empty() && client.OutgoingSize() == 0)
                return;
        }
    }
    // Every plain byte the server has decrypted.
    std::string ServerPlain() {
        std::string plain;
        char buffer[4096];
        for (size_t n; (n = server.ReadPlain(buffer, sizeof(buffer), toClient)) > 0;)
            plain.append(buffer, n);
        return plain;
    }
    std::string ClientPlain() {
        std::string plain;
        char buffer[4096];
        for (size_t n; (n = client.ReadPlain(buffer, sizeof(buffer))) > 0;)
            plain.append(buffer, n);
        return plain;
    }
    void Handshake() {
        Pump();
        ASSERT_TRUE(client.HandshakeDone()) << client.ErrorText();
        ASSERT_TRUE(server.Established());
    }

    TlsStream client;
    TlsServerConnection server;
    WriteQueue toClient;
};

std::shared_ptr<TlsListener> Listener(k7sys::DWORD maxHandshakes = 0, k7sys::DWORD maxPerAddress = 0) {
    return std::make_shared<TlsListener>(ServerContext(), 0, maxHandshakes, maxPerAddress);
}

}  // namespace

TEST(TlsServerConnection, BytesWrittenBeforeTheHandshakeEndsArriveFirstAndInOrder) {
    Pair pair(Listener());
    ASSERT_TRUE(pair.server.Seal("greeting;", 9, pair.toClient));
    EXPECT_EQ(pair.server.HeldBytes(), 9u);
    EXPECT_TRUE(pair.toClient.Empty());  // nothing leaves before the peer has spoken
    pair.Handshake();
    EXPECT_EQ(pair.server.HeldBytes(), 0u);
    ASSERT_TRUE(pair.server.Seal("then more", 9, pair.toClient));
    pair.Pump();
    EXPECT_EQ(pair.ClientPlain(), "greeting;then more");
    ASSERT_TRUE(pair.client.WritePlain("from the client", 15));
    pair.Pump();
    EXPECT_EQ(pair.ServerPlain(), "from the client");
    EXPECT_EQ(pair.server.Failure(), EndCause::None);
}

// Answers held for one send leave as one application-data record, in order, and a close seals
// what is held before its close_notify.
TEST(TlsServerConnection, HeldAnswersAreSealedTogetherAndBeforeTheClose) {
    Pair pair(Listener());
    pair.Handshake();
    pair.Pump();  // the session tickets of TLS 1.3 are out of the way
    for (const char* answer : {"one;", "two;", "three;"})
        ASSERT_TRUE(pair.server.Hold(answer, strlen(answer)));
    EXPECT_TRUE(pair.toClient.Empty());
    pair.server.SealHeld(pair.toClient);
    const std::string records = Drain(pair.toClient);
    size_t count = 0;
    for (size_t at = 0; at + 5 <= records.size(); ++count)
        at += 5 + ((static_cast<uint8_t>(records[at + 3]) << 8) | static_cast<uint8_t>(records[at + 4]));
    EXPECT_EQ(count, 1u);
    pair.client.Feed(records.data(), records.size());
    EXPECT_EQ(pair.ClientPlain(), "one;two;three;");

    ASSERT_TRUE(pair.server.Hold("last words", 10));
    pair.server.CloseNotify(pair.toClient);
    EXPECT_FALSE(pair.server.Hold("too late", 8));
    pair.Pump();
    EXPECT_EQ(pair.ClientPlain(), "last words");
    EXPECT_TRUE(pair.client.PeerClosed());
}

// Each way a connection ends, the cause it gets, and whether the bytes before the end are read.
TEST(TlsServerConnection, EachEndHasItsCause) {
    const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
    const struct {
        const char* name;
        bool handshake;                         // done before the end
        std::function<void(Pair&)> end;
        EndCause cause;
        bool peerClosed;
    } cases[] = {
        {"close_notify", true, [](Pair& p) { p.client.Shutdown(); p.Pump(); }, EndCause::None, true},
        {"records after close_notify are ignored", true,
         [&](Pair& p) {
             p.client.Shutdown();
             p.Pump();
             p.server.Receive(forged.data(), forged.size(), p.toClient);
         },
         EndCause::None, true},
        {"FIN without close_notify", true, [](Pair& p) { p.server.PeerFin(); }, EndCause::TlsTruncated, false},
        {"a record that fails its check", true,
         [&](Pair& p) { p.server.Receive(forged.data(), forged.size(), p.toClient); }, EndCause::TlsBadRecord, false},
        {"FIN in the handshake", false,
         [](Pair& p) {
             std::string hello;
             p.client.TakeOutgoing(hello);
             p.server.Receive(hello.data(), hello.size() / 2, p.toClient);
             p.server.PeerFin();
         },
         EndCause::TlsHandshakeFailed, false},
        {"garbage for a hello", false,
         [](Pair& p) { p.server.Receive("GET / HTTP/1.1\r\n\r\n", 18, p.toClient); }, EndCause::TlsHandshakeFailed,
         false},
        {"time-out in the handshake", false, [](Pair& p) { p.server.Expire(); }, EndCause::TlsHandshakeTimedOut, false},
        {"a time-out after the handshake changes nothing", true, [](Pair& p) { p.server.Expire(); }, EndCause::None,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(Listener());
        if (c.handshake) {
            pair.Handshake();
            ASSERT_TRUE(pair.client.WritePlain("before the end", 14));
            pair.Pump();
        }
        c.end(pair);
        EXPECT_EQ(pair.server.Failure(), c.cause);
        EXPECT_EQ(pair.server.PeerClosed(), c.peerClosed);
        if (c.handshake) {
            EXPECT_EQ(pair.ServerPlain(), "before the end");  // delivered whatever the end
        }
        // A connection that failed or was closed by its peer writes nothing more; one that failed
        // sends no close_notify either.
        const bool failed = c.cause != EndCause::None;
        EXPECT_EQ(pair.server.Seal("x", 1, pair.toClient), !failed && !c.peerClosed);
        Drain(pair.toClient);
        pair.server.CloseNotify(pair.toClient);
        EXPECT_EQ(pair.toClient.Empty(), failed || !c.handshake);
    }
}

TEST(TlsServerConnection, TheListenerCapsHandshakesInProgress) {
    auto listener = Listener(2);
    auto first = std::make_unique<Pair>(listener);
    auto second = std::make_unique<Pair>(listener);
    EXPECT_EQ(listener->HandshakesInProgress(), 2u);
    {
        Pair third(listener);  // over the cap: ended before it starts
        EXPECT_EQ(third.server.Failure(), EndCause::TlsHandshakeLimit);
        EXPECT_EQ(listener->HandshakesInProgress(), 2u);
        std::string hello;
        third.client.TakeOutgoing(hello);
        third.server.Receive(hello.data(), hello.size(), third.toClient);
        EXPECT_TRUE(third.toClient.Empty());  // it answers nothing
    }
    first->Handshake();  // a finished handshake no longer counts
    EXPECT_EQ(listener->HandshakesInProgress(), 1u);
    Pair fourth(listener);
    EXPECT_EQ(fourth.server.Failure(), EndCause::None);
    EXPECT_EQ(listener->HandshakesInProgress(), 2u);
    second.reset();  // nor does one whose connection has gone
    EXPECT_EQ(listener->HandshakesInProgress(), 1u);
    second = std::make_unique<Pair>(listener);
    second->server.Expire();  // nor a failed one
    EXPECT_EQ(listener->HandshakesInProgress(), 1u);
}

// At the cap the oldest handshake that is silent, or whose address holds more than its share,
// gives its place to a newcomer; a newcomer whose address holds its share, or for which none
// gives way, is refused. Cap 4, share 2.
TEST(TlsServerConnection, AtTheCapTheOldestSilentOrOverShareHandshakeGivesWay) {
    struct Held {
        const char* address;
        bool heard;  // its hello came whole
    };
    const struct {
        const char* name;
        std::vector<Held> held;  // in the order they began
        const char* newcomer;
        bool admitted;
        int evicted;  // index into held; -1: none
    } cases[] = {
        {"one address over its share gives way to another",
         {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}}, "10.0.0.2", true, 0},
        {"the oldest silent handshake gives way",
         {{"10.0.0.1", true}, {"10.0.0.2", false}, {"10.0.0.3", false}, {"10.0.0.4", true}}, "10.0.0.5", true, 1},
        {"an over-share address gives way before a younger silent one",
         {{"10.0.0.2", true}, {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", false}}, "10.0.0.3", true, 1},
        {"none silent, every address within its share: refused",
         {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.3", true}}, "10.0.0.4", false, -1},
        {"a newcomer whose address holds its share: refused",
         {{"10.0.0.1", false}, {"10.0.0.1", false}, {"10.0.0.2", false}, {"10.0.0.3", false}}, "10.0.0.1", false, -1},
        {"an IPv4-mapped newcomer is its IPv4 address",
         {{"10.0.0.1", false}, {"10.0.0.1", false}, {"10.0.0.2", false}, {"10.0.0.3", false}}, "::ffff:10.0.0.1",
         false, -1},
        {"an IPv6 host's share is its /64",
         {{"2001:db8::1", true}, {"2001:db8::2", true}, {"2001:db8:0:1::1", true}, {"10.0.0.1", true}},
         "2001:db8::3", false, -1},
        {"below the cap every newcomer begins", {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}},
         "10.0.0.1", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsListener listener(ServerContext(), 0, 4, 2);
        std::vector<std::unique_ptr<TlsListener::Handshake>> held;
        for (const Held& h : c.held) {
            held.push_back(std::make_unique<TlsListener::Handshake>());
            ASSERT_TRUE(listener.BeginHandshake(*held.back(), Address(h.address)));
            if (h.heard)
                listener.Heard(*held.back());
        }
        TlsListener::Handshake newcomer;
        EXPECT_EQ(listener.BeginHandshake(newcomer, Address(c.newcomer)), c.admitted);
        for (size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i]->Evicted(), static_cast<int>(i) == c.evicted) << i;
        EXPECT_EQ(listener.HandshakesInProgress(), std::min<size_t>(4, c.held.size() + (c.admitted ? 1 : 0)));
        listener.EndHandshake(newcomer);
        for (auto& h : held)
            listener.EndHandshake(*h);  // an evicted one counts no more: nothing is taken twice
        EXPECT_EQ(listener.HandshakesInProgress(), 0u);
    }
}

// An evicted connection ends at its next look (its deadline is now), with a cause of its own; one
// that has sent its hello is no longer silent and stays.
TEST(TlsServerConnection, AnEvictedHandshakeEndsWithItsOwnCause) {
    auto listener = Listener(2, 2);
    Pair silent(listener, "10.0.0.1");
    Pair talking(listener, "10.0.0.2");
    std::string hello;
    talking.client.TakeOutgoing(hello);
    talking.server.Receive(hello.data(), hello.size(), talking.toClient);  // answered: no longer silent
    EXPECT_FALSE(talking.toClient.Empty());
    EXPECT_EQ(silent.server.DeadlineMs(), listener->HandshakeTimeoutMs());
    Pair newcomer(listener, "10.0.0.3");
    EXPECT_EQ(newcomer.server.Failure(), EndCause::None);
    EXPECT_EQ(silent.server.DeadlineMs(), 0);
    silent.server.Expire();
    EXPECT_EQ(silent.server.Failure(), EndCause::TlsHandshakeEvicted);
    talking.Handshake();
    newcomer.Handshake();
    EXPECT_EQ(listener->HandshakesInProgress(), 0u);
}
