// Socket calls of the platform layer on real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "k7SysSockets.h"
#include "k7TestSupport.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysSocket.h"
#include "sys/net/k7sysSocketTable.h"

using namespace k7sys;

using namespace k7systest;

namespace {

// Takes one snapshot of a socket's events. The struct starts zeroed, so a failed call is recorded
// as a test failure and the caller then sees no event bits, which keeps the polling loops below
// from acting on garbage.
WSANETWORKEVENTS Enum(SOCKET s, WSAEVENT event) {
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
    return events;
}

}  // namespace

// A handle is more than its descriptor number: after a close and a new open, both handles give the
// same HandleFd but differ in value. Each call through the old one must fail with WSAENOTSOCK and
// leave the new socket alone.
TEST(SysSocket, ClosedHandleIsRefusedEvenAfterItsDescriptorIsReused) {
    SOCKET first = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_EQ(closesocket(first), 0);
    SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(second, INVALID_SOCKET);
    // This holds only while no other thread of the process opens a descriptor between the close
    // and the second socket call.
    EXPECT_EQ(HandleFd(second), HandleFd(first));  // the system hands out the lowest free number
    EXPECT_NE(second, first);

    char byte = 0;
    struct Call { const char* name; std::function<int()> call; };
    std::vector<Call> calls = {
        {"send", [&] { return send(first, &byte, 1, 0); }},
        {"recv", [&] { return recv(first, &byte, 1, 0); }},
        {"shutdown", [&] { return shutdown(first, SD_BOTH); }},
        {"closesocket", [&] { return closesocket(first); }},
        {"listen", [&] { return listen(first, 5); }},
        {"ioctlsocket", [&] { uint32_t on = 1; return ioctlsocket(first, FIONBIO, &on); }},
    };
    for (const Call& c : calls) {
        // The error is cleared before each row, because the WSAENOTSOCK left by the row before
        // would otherwise pass for this one's.
        WSASetLastError(0);
        EXPECT_EQ(c.call(), SOCKET_ERROR) << c.name;
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK) << c.name;
    }
    // The second socket must still answer here: had the closesocket row reached the shared
    // descriptor number, this call would fail.
    int type = 0, length = sizeof(type);
    EXPECT_EQ(getsockopt(second, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_EQ(closesocket(second), 0);
}

TEST(SysSocket, StaleHandleNeverReachesTheNewConnection) {
    Pair old;
    SOCKET stale = old.client;
    ASSERT_EQ(closesocket(old.client), 0);
    // The socket is closed already, so the pair must stop naming it.
    old.client = INVALID_SOCKET;
    Pair fresh;  // its client very likely takes the descriptor number of the stale handle
    const char text[] = "stray";
    EXPECT_EQ(send(stale, text, sizeof(text), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    SendAll(fresh.client, "mine");
    char buffer[16] = {};
    // The stray send carries 6 bytes, the text and its zero. Had it reached the new connection,
    // the server would read 6 bytes, or 10 together with "mine"; the buffer has room for both, so
    // a result of exactly 4 shows that nothing stray came first.
    EXPECT_EQ(recv(fresh.server, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "mine");
}

TEST(SysSocket, HandlesAreNeverNoneOrZeroAcrossManyGenerations) {
    // One socket is open at a time, so the rounds tend to reuse one descriptor number and step
    // through its generations. Neither INVALID_SOCKET nor 0 may come up as a handle, since callers
    // use such values for "no socket".
    for (int i = 0; i < 5000; ++i) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_NE(s, 0u);
        ASSERT_NE(HandleGeneration(s), 0u);
        ASSERT_EQ(closesocket(s), 0);
    }
}

// A stale copy of a handle (a queued completion, a sender that loaded it just before a close)
// must not name a newer connection: sockets opened and closed one after another on the same
// descriptor number never get a handle value that was handed out before.
TEST(SysSocket, AHandleValueDoesNotComeBackAcrossManyConnections) {
    // Keeps each value handed out so far; insert reports false at the first repeat, and the
    // message then names the round.
    std::unordered_set<SOCKET> seen;
    for (int i = 0; i < 20000; ++i) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_TRUE(seen.insert(s).second) << "handle " << s << " came back after " << i << " sockets";
        ASSERT_EQ(closesocket(s), 0);
    }
}

TEST(SysSocket, CloseWakesACallBlockedInside) {
    Pair pair;
    const SOCKET server = pair.server;  // the reader's own copy: the handle is cleared below
    // Starts above 0, so the check at the end can pass only on a value that recv returned.
    std::atomic<int> result{1};
    std::atomic<bool> started{false}, ended{false};
    // The handle is captured by value while the rest is captured by reference: reading pair.server
    // in this thread would race with the assignment that clears it after the close.
    std::thread reader([&, server] {
        char buffer[8];
        started = true;
        result = recv(server, buffer, sizeof(buffer), 0);
        ended = true;
    });
    // Whether the reader is already blocked or not, closing must not wait for data that never
    // comes, and the reader ends (with 0 or a failure).
    ASSERT_TRUE(k7test::WaitUntil([&] { return started.load(); }));
    EXPECT_EQ(closesocket(pair.server), 0);
    pair.server = INVALID_SOCKET;
    // The flag is polled instead of joining at once, because a join on a reader that was not woken
    // would hang the whole test run.
    const bool woken = k7test::WaitUntil([&] { return ended.load(); });
    EXPECT_TRUE(woken) << "the close did not wake the reader";
    if (!woken)
        pair.CloseClient();  // the peer's end lets the join below end in any case
    reader.join();
    EXPECT_LE(result.load(), 0);
}

// Runs once with a blocking and once with a non-blocking listener. The client sends nothing, so
// the error of a recv on the accepted socket tells which mode it took over.
TEST(SysSocket, AcceptedSocketInheritsNonBlockingMode) {
    for (uint32_t nonBlocking : {0u, 1u}) {
        SOCKET listener = Listener();
        ASSERT_EQ(ioctlsocket(listener, FIONBIO, &nonBlocking), 0);
        SOCKET client = ConnectTo(LocalPort(listener));
        SOCKET accepted = INVALID_SOCKET;
        // A non-blocking accept fails while no connection is queued yet, so it is repeated until
        // one comes.
        ASSERT_TRUE(k7test::WaitUntil([&] {
            accepted = accept(listener, nullptr, nullptr);
            return accepted != INVALID_SOCKET;
        }));
        // Bounds the blocking case to 30 ms, so that recv ends with WSAETIMEDOUT instead of
        // waiting forever. In the non-blocking case recv returns WSAEWOULDBLOCK without waiting
        // for it.
        DWORD timeout = 30;
        setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), sizeof(timeout));
        char byte;
        EXPECT_EQ(recv(accepted, &byte, 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), nonBlocking ? WSAEWOULDBLOCK : WSAETIMEDOUT) << nonBlocking;
        closesocket(accepted);
        closesocket(client);
        closesocket(listener);
    }
}

TEST(SysSocket, AcceptReportsThePeerAddress) {
    SOCKET listener = Listener();
    SOCKET client = ConnectTo(LocalPort(listener));
    sockaddr_in peer{};
    // The length goes in as the room available and comes back as the size written, 16 for an IPv4
    // address, so it is set again before the next call.
    int length = sizeof(peer);
    SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
    // The parentheses around ntohs keep a function-like macro of that name from expanding, so a
    // real function is called.
    EXPECT_EQ((ntohs)(peer.sin_port), LocalPort(client));
    sockaddr_in other{};
    length = sizeof(other);
    EXPECT_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&other), &length), 0);
    EXPECT_EQ((ntohs)(other.sin_port), LocalPort(listener));
    // Eight bytes cannot hold the 16-byte address. No second client connects, so the short length
    // has to be refused without a connection to take.
    int shortLength = 8;
    EXPECT_EQ(accept(listener, reinterpret_cast<sockaddr*>(&peer), &shortLength), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(accepted);
    closesocket(client);
    closesocket(listener);
}

// Checks that neither a high descriptor number nor a large set breaks select; a usual system
// fd_set has room only for descriptors below 1024. The process needs a limit of roughly 2300 open
// descriptors: about 1100 to fill up and 1200 receivers.
TEST(SysSocket, SelectWorksAboveDescriptor1024AndWithManySockets) {
    std::vector<SOCKET> filler;
    // The check for an empty vector comes first because back() on an empty one is undefined.
    while (filler.empty() || HandleFd(filler.back()) < 1100) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(s, INVALID_SOCKET) << "descriptor limit too low for this test";
        filler.push_back(s);
    }
    std::vector<SOCKET> receivers;
    FdSetOf<1200> set;
    for (int i = 0; i < 1200; ++i) {
        receivers.push_back(Udp());
        FdSet(receivers.back(), &set);
    }
    ASSERT_EQ(set.fd_count, 1200u);
    ASSERT_GT(HandleFd(receivers.back()), 1024);

    k7sys::timeval zero{0, 0};
    // A zero timeout makes this a pure poll. No receiver has data, so select takes all 1200
    // handles out of the set.
    EXPECT_EQ(select(0, set.AsFdSet(), nullptr, nullptr, &zero), 0);
    EXPECT_EQ(set.fd_count, 0u);

    SOCKET sender = Udp();
    // One target is the last entry and one lies in the middle, so a scan that stops early or
    // handles only the start of the set would miss them.
    for (SOCKET target : {receivers.back(), receivers[600]}) {
        sockaddr_in to = Loopback(LocalPort(target));
        ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
    }
    // The poll above emptied the set, so the handles must be added again before the next select.
    for (SOCKET s : receivers)
        FdSet(s, &set);
    k7sys::timeval second{1, 0};
    // The second is only an upper limit. The result counts the ready sockets, and the set keeps
    // just those two out of 1200.
    EXPECT_EQ(select(0, set.AsFdSet(), nullptr, nullptr, &second), 2);
    EXPECT_EQ(set.fd_count, 2u);
    EXPECT_TRUE(FdIsSet(receivers.back(), &set));
    EXPECT_TRUE(FdIsSet(receivers[600], &set));

    for (SOCKET s : receivers)
        closesocket(s);
    for (SOCKET s : filler)
        closesocket(s);
    closesocket(sender);
}

TEST(SysSocket, SelectKeepsMicrosecondTimeoutsAndRefusesBadSets) {
    SOCKET s = Udp();
    k7sys::fd_set set{};
    FdSet(s, &set);
    // 20000 microseconds is 20 ms. A timeout cut down to whole seconds would become 0, and select
    // would return before the lower bound checked below.
    k7sys::timeval wait{0, 20000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(select(0, &set, nullptr, nullptr, &wait), 0);
    // Only the lower bound is checked, since a busy machine may wake the thread later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20000));

    k7sys::fd_set writable{};
    FdSet(s, &writable);
    // A UDP socket with an empty send buffer is writable, so this returns without using up the
    // timeout.
    EXPECT_EQ(select(0, nullptr, &writable, nullptr, &wait), 1);

    // With no socket in any set there is nothing to wait for, and select refuses the call instead
    // of acting as a sleep.
    k7sys::fd_set empty{};
    EXPECT_EQ(select(0, &empty, nullptr, nullptr, &wait), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(s);
    k7sys::fd_set stale{};
    // A set can still hold the value of a closed socket; select must report it and not skip it
    // silently.
    FdSet(s, &stale);
    EXPECT_EQ(select(0, &stale, nullptr, nullptr, &wait), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(SysSocket, SelectReportsAPendingConnection) {
    SOCKET listener = Listener();
    k7sys::fd_set set{};
    FdSet(listener, &set);
    k7sys::timeval zero{0, 0};
    EXPECT_EQ(select(0, &set, nullptr, nullptr, &zero), 0);
    SOCKET client = ConnectTo(LocalPort(listener));
    // The first select removed the listener because nothing was pending, so it has to be put back.
    FdSet(listener, &set);
    k7sys::timeval second{1, 0};
    EXPECT_EQ(select(0, &set, nullptr, nullptr, &second), 1);
    closesocket(client);
    closesocket(listener);
}

TEST(SysSocket, EnumNetworkEventsReportsThePresentState) {
    WSAEVENT event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    const int32_t mask = FD_READ | FD_WRITE | FD_CLOSE;

    // One way to bring a socket into a state: act runs after the events are selected, expected
    // holds the bits to wait for, and closeError is compared only when FD_CLOSE is among them.
    struct Step {
        const char* name;
        std::function<void(Pair&)> act;
        int32_t expected;
        int closeError;
    };
    std::vector<Step> steps = {
        {"idle", [](Pair&) {}, FD_WRITE, 0},
        {"data waiting", [](Pair& p) { SendAll(p.client, "abc"); }, FD_READ | FD_WRITE, 0},
        {"reset", [](Pair& p) { p.ResetClient(); }, FD_CLOSE, WSAECONNRESET},
    };
    for (const Step& step : steps) {
        Pair pair;
        ASSERT_EQ(WSAEventSelect(pair.server, event, mask), 0);
        step.act(pair);
        WSANETWORKEVENTS events{};
        // The effect of act may reach the server late, so this polls until all expected bits are
        // present. Extra bits do not stop the wait; the checks after it look for them.
        ASSERT_TRUE(k7test::WaitUntil([&] {
            events = Enum(pair.server, event);
            return (events.lNetworkEvents & step.expected) == step.expected;
        })) << step.name;
        // After a reset FD_WRITE is left out of the comparison, but FD_READ is not: with FD_CLOSE
        // expected alone, a set FD_READ bit fails the test.
        if (step.expected & FD_CLOSE) {
            EXPECT_EQ(events.lNetworkEvents & (FD_CLOSE | FD_READ), step.expected & (FD_CLOSE | FD_READ)) << step.name;
            EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], step.closeError) << step.name;
        } else {
            EXPECT_EQ(events.lNetworkEvents, step.expected) << step.name;
        }
        // Polling again reports the same state: nothing was consumed.
        EXPECT_EQ(Enum(pair.server, event).lNetworkEvents & FD_READ, step.expected & FD_READ) << step.name;
    }
    EXPECT_EQ(WSACloseEvent(event), 1);
}

// The peer's FIN, or its reset, behind unread bytes: the close is reported only once they have
// been read (one byte per poll here), so a poll that reads and then closes never drops any (the
// system keeps the bytes after a reset). The close carries the reset's error. An owner that does
// not select FD_READ learns of the close at once.
TEST(SysSocket, CloseIsReportedOnceTheBytesBeforeItAreRead) {
    // How the client ends the connection and the error that the close must carry. An ASSERT that
    // fails inside the lambda leaves only the lambda, so the test itself goes on.
    struct Case {
        const char* name;
        std::function<void(Pair&)> close;
        int closeError;
    };
    const std::vector<Case> cases = {
        {"orderly close", [](Pair& p) { ASSERT_EQ(shutdown(p.client, SD_SEND), 0); }, 0},
        {"reset", [](Pair& p) { p.ResetClient(); }, WSAECONNRESET},
    };
    WSAEVENT event = WSACreateEvent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Pair pair;
            ASSERT_EQ(WSAEventSelect(pair.server, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
            SendAll(pair.client, "abc");
            c.close(pair);
            std::string read;
            WSANETWORKEVENTS events{};
            ASSERT_TRUE(k7test::WaitUntil([&] {
                events = Enum(pair.server, event);
                char byte;
                // At most one byte is taken per poll, so "abc" needs three. If the close were
                // reported along with the first byte, the loop would end with only "a" read.
                if ((events.lNetworkEvents & FD_READ) && recv(pair.server, &byte, 1, 0) == 1)
                    read += byte;
                return (events.lNetworkEvents & FD_CLOSE) != 0;
            }));
            EXPECT_EQ(events.lNetworkEvents & FD_READ, 0);
            EXPECT_EQ(read, "abc");
            EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], c.closeError);
            EXPECT_EQ(Enum(pair.server, event).lNetworkEvents & FD_CLOSE, FD_CLOSE);  // and stays reported
        }
        {
            // Nobody reads "abc" on this pair, so a close held back until the bytes are read would
            // never be reported. The comparison is exact: the waiting bytes must not show up as
            // FD_READ.
            Pair pair;
            ASSERT_EQ(WSAEventSelect(pair.server, event, FD_CLOSE), 0);
            SendAll(pair.client, "abc");
            c.close(pair);
            EXPECT_TRUE(k7test::WaitUntil([&] { return Enum(pair.server, event).lNetworkEvents == FD_CLOSE; }));
        }
    }
    WSACloseEvent(event);
}

TEST(SysSocket, EventSelectMakesTheSocketNonBlockingAndMasksEvents) {
    WSAEVENT event = WSACreateEvent();
    Pair pair;
    ASSERT_EQ(WSAEventSelect(pair.server, event, FD_CLOSE), 0);
    char byte;
    // No call to FIONBIO came before this: WSAEventSelect alone made the socket non-blocking, so
    // recv fails at once instead of hanging.
    EXPECT_EQ(recv(pair.server, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    uint32_t blocking = 0;
    // While events are selected, the socket cannot be switched back to blocking mode.
    EXPECT_EQ(ioctlsocket(pair.server, FIONBIO, &blocking), SOCKET_ERROR);
    SendAll(pair.client, "z");
    uint32_t waiting = 0;
    // Waits until the byte has arrived; otherwise the empty event mask checked next could simply
    // mean that the data was late.
    ASSERT_TRUE(k7test::WaitUntil([&] { return ioctlsocket(pair.server, FIONREAD, &waiting) == 0 && waiting == 1; }));
    EXPECT_EQ(Enum(pair.server, event).lNetworkEvents, 0);  // FD_READ and FD_WRITE not selected
    // A mask that asks for events needs an event object, so a null one is refused.
    EXPECT_EQ(WSAEventSelect(pair.server, nullptr, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    WSACloseEvent(event);
    // WSACloseEvent reports failure as 0 and success as 1, the reverse of the socket calls, where
    // 0 is success.
    EXPECT_EQ(WSACloseEvent(INVALID_HANDLE_VALUE), 0);
}

TEST(SysSocket, EnumReportsAWaitingConnection) {
    WSAEVENT event = WSACreateEvent();
    SOCKET listener = Listener();
    ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT | FD_READ | FD_CLOSE), 0);
    EXPECT_EQ(Enum(listener, event).lNetworkEvents, 0);
    SOCKET client = ConnectTo(LocalPort(listener));
    // The comparison is exact although FD_READ is selected too: the system shows a listener with a
    // waiting connection as readable, and that must come out as FD_ACCEPT alone.
    EXPECT_TRUE(k7test::WaitUntil([&] { return Enum(listener, event).lNetworkEvents == FD_ACCEPT; }));
    closesocket(client);
    closesocket(listener);
    WSACloseEvent(event);
}

TEST(SysSocket, RecvfromIntoAShortBufferFailsWithMessageSize) {
    SOCKET receiver = Udp();
    SOCKET sender = Udp();
    sockaddr_in to = Loopback(LocalPort(receiver));
    // The first byte differs from the rest, so a copy that starts at the wrong place is noticed.
    std::string datagram(100, 'd');
    datagram[0] = 'A';
    // Two equal datagrams are sent: the short read uses up one, and the other is left for the read
    // with enough room.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(sendto(sender, datagram.data(), 100, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 100);

    char small[10] = {};
    sockaddr_in from{};
    int fromLength = sizeof(from);
    // The call fails, yet the start of the datagram and the sender's address are still filled in,
    // as the checks below require. A caller may thus learn who sent a message that was too long.
    EXPECT_EQ(recvfrom(receiver, small, sizeof(small), 0, reinterpret_cast<sockaddr*>(&from), &fromLength), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(small[0], 'A');
    EXPECT_EQ((ntohs)(from.sin_port), LocalPort(sender));

    char whole[200];
    fromLength = sizeof(from);
    EXPECT_EQ(recvfrom(receiver, whole, sizeof(whole), 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 100);
    EXPECT_EQ(std::string(whole, 100), datagram);
    closesocket(receiver);
    closesocket(sender);
}

// An unconnected UDP socket accepts a shutdown, while an unconnected TCP socket refuses it with
// WSAENOTCONN.
TEST(SysSocket, ShutdownOfAnUnconnectedSocket) {
    SOCKET udp = Udp();
    EXPECT_EQ(shutdown(udp, SD_BOTH), 0);
    closesocket(udp);
    SOCKET tcp = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(shutdown(tcp, SD_BOTH), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    // 7 is no valid direction. The socket is still unconnected, so WSAEINVAL instead of
    // WSAENOTCONN shows that the direction is checked first.
    EXPECT_EQ(shutdown(tcp, 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(tcp);
}

TEST(SysSocket, SendToAResetPeerFailsWithoutSignal) {
    Pair pair;
    // Linger switched on with a time of 0 makes the close send a reset instead of an orderly FIN.
    linger hard{1, 0};
    setsockopt(pair.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof(hard));
    closesocket(pair.server);
    pair.server = INVALID_SOCKET;
    std::string block(4096, 'b');
    // A send may still succeed before the reset arrives, so it is repeated until one fails; the
    // error checked below is the one from that last send.
    bool failed = k7test::WaitUntil([&] { return send(pair.client, block.data(), 4096, 0) == SOCKET_ERROR; });
    EXPECT_TRUE(failed);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    char byte;
    EXPECT_LE(recv(pair.client, &byte, 1, 0), 0);  // still alive: no SIGPIPE
}

TEST(SysSocket, ConnectToAClosedPortIsRefused) {
    SOCKET listener = Listener();
    // The port is read before the close, since the handle is of no use afterwards. It was in use a
    // moment ago and now most likely has no listener, which gives a refusal without a fixed port
    // number.
    uint16_t port = LocalPort(listener);
    closesocket(listener);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // A length of 8 is shorter than sockaddr_in and gives WSAEFAULT, so a bad argument can be told
    // from a network failure.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), 8), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(s);
}

TEST(SysSocket, BindingAPortWithALiveListenerFails) {
    SOCKET listener = Listener();
    SOCKET other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(LocalPort(listener));
    EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(other);
    closesocket(listener);
}

TEST(SysSocket, Options) {
    Pair pair;
    // As with accept, getsockopt writes the size back into length, so it is set again before each
    // later call.
    int on = 1, value = 0, length = sizeof(value);
    EXPECT_EQ(setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on)), 0);
    EXPECT_EQ(getsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, 1);
    char flag = 1;  // a BOOL option given as one byte
    EXPECT_EQ(setsockopt(pair.client, SOL_SOCKET, SO_KEEPALIVE, &flag, 1), 0);
    length = sizeof(value);
    EXPECT_EQ(getsockopt(pair.client, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, 1);
    // The timeout is given in milliseconds, whereas a POSIX socket keeps it as seconds and
    // microseconds: 1500 becomes 1 s and 500000 us and must come back as 1500.
    DWORD ms = 1500, readBack = 0;
    length = sizeof(readBack);
    EXPECT_EQ(setsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof(ms)), 0);
    EXPECT_EQ(getsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&readBack), &length), 0);
    EXPECT_EQ(readBack, 1500u);
    length = sizeof(value);
    EXPECT_EQ(getsockopt(pair.client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(setsockopt(pair.client, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&on), sizeof(on)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    // Two bytes are too few for the four-byte value, and the call must fail instead of returning
    // part of it.
    length = 2;
    EXPECT_EQ(getsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(SysSocket, AddressTextAndByteOrder) {
    struct Case { const char* text; uint32_t hostOrder; };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001}, {"10.1.2.3", 0x0A010203}, {"0.0.0.0", 0}, {"255.255.255.255", 0xFFFFFFFF},
        {"1.2.3.256", 0xFFFFFFFF}, {"not an address", 0xFFFFFFFF}, {"", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((ntohl)(inet_addr(c.text)), c.hostOrder) << c.text;
    }
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
    in_addr address{inet_addr("192.168.10.20")};
    EXPECT_STREQ(inet_ntoa(address), "192.168.10.20");
    // These swapped values hold on a little-endian machine only; on a big-endian one the
    // conversions change nothing.
    EXPECT_EQ((htons)(0x1234), 0x3412);
    EXPECT_EQ((htonl)(0x12345678u), 0x78563412u);
    EXPECT_EQ((ntohs)((htons)(8080)), 8080);
}

TEST(SysSocket, SocketRefusesOtherFamiliesAndTypes) {
    // The two refusals have different errors: a family other than AF_INET gives WSAEAFNOSUPPORT,
    // and an unsupported type within AF_INET gives WSAESOCKTNOSUPPORT.
    EXPECT_EQ(socket(23, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(socket(AF_INET, 3, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
}
