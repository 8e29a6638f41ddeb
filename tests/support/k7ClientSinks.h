// The three client classes with a host that appends every delivered byte to a string (sink):
// what the tests that run one case over every class put behind their common steps.
// Header-only; each object is used on the test's thread.
#pragma once
#include <algorithm>
#include <chrono>
#include <string>

#include "k7Network/k7Network.h"
#include "k7TestSupport.h"

namespace k7test {

// Every whole frame, as the packet socket delivers it.
struct PacketSocket : k7NetworkClientSocket {
    std::string* sink = nullptr;
    void PacketParsing(k7NetworkPacket* packet) override {
        sink->append(packet->GetPacketBuffer(), static_cast<size_t>(packet->GetPacketSize()));
    }
    k7SocketHandle Handle() const { return m_Socket; }
};

// The host's parser takes every byte offered, at most one largest message per call.
struct StreamSocket : k7NetworkClientSocket2 {
    std::string* sink = nullptr;
    int PacketParsing(char* data, int length) override {
        int taken = std::min(length, k7NetworkPacket::kBufferSize);
        sink->append(data, static_cast<size_t>(taken));
        return taken;
    }
    k7SocketHandle Handle() const { return m_Socket; }
};

struct CallbackSocket : k7NetworkTCPSocket {
    std::string* sink = nullptr;
    void PacketParsing(k7NetworkPacket* packet) override {
        sink->append(packet->GetPacketBuffer(), static_cast<size_t>(packet->GetPacketSize()));
    }
    bool Open() const { return m_Socket != K7_INVALID_SOCKET; }
    k7SocketHandle Handle() const { return m_Socket; }
};

// Polls (poll()) while a connect BeginConnect started is under way (connecting()), until the
// test's deadline; the longest poll goes to *longest. False when it was still under way then.
template <class Poll, class Connecting>
bool PollWhileConnecting(Poll poll, Connecting connecting, std::chrono::steady_clock::duration* longest) {
    *longest = std::chrono::steady_clock::duration::zero();
    return WaitUntil([&] {
        const auto start = std::chrono::steady_clock::now();
        poll();
        *longest = std::max(*longest, std::chrono::steady_clock::now() - start);
        return !connecting();
    });
}

}  // namespace k7test
