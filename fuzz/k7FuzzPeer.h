// A plain-socket peer on loopback for the client socket fuzz programs: it accepts the client's
// connection, writes the fuzz bytes in fuzz-chosen pieces (the client polls after those the
// input says), then closes in order, and the client polls until it has closed too.
//
// One listener for the whole run (port chosen by the system); one connection per input. The
// client object is the caller's; the peer only owns its own descriptors. Single-threaded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "k7FuzzSupport.h"

namespace k7fuzz {

class LoopbackPeer {
public:
    LoopbackPeer() {
        m_nListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        Check(m_nListener >= 0 && ::bind(m_nListener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  ::listen(m_nListener, 16) == 0 &&
                  ::getsockname(m_nListener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
              "loopback listener");
        m_nPort = ntohs(address.sin_port);
    }
    ~LoopbackPeer() { ::close(m_nListener); }

    uint16_t Port() const { return m_nPort; }

    // After the client connected: takes the connection, writes each chunk whole and calls poll
    // after it when the input says so, closes in order, then calls poll until connected() turns false (false when it
    // does not within a generous deadline). Returns every byte written.
    bool Serve(Chunker& chunks, const std::function<void()>& poll, const std::function<bool()>& connected,
               std::string* written) {
        int peer = ::accept4(m_nListener, nullptr, nullptr, SOCK_CLOEXEC);
        Check(peer >= 0, "accept the client");
        int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (std::string chunk = chunks.Next(); !chunk.empty() && connected(); chunk = chunks.Next()) {
            if (!WriteAll(peer, chunk))
                break;  // the client has gone (it refused the stream)
            written->append(chunk);
            if (chunks.ReaderLooks())
                poll();
        }
        ::shutdown(peer, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connected() && std::chrono::steady_clock::now() < deadline)
            poll();
        ::close(peer);
        return !connected();
    }

private:
    static bool WriteAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    int m_nListener = -1;
    uint16_t m_nPort = 0;
};

// One input against one polled client socket: the client connects to the run's peer (connect
// takes the port), the peer serves the input and closes, and the frames the client delivered
// (frames) must be the frames of the stream written, whole, in order and all of them, the orderly
// close having ended the connection.
inline void CheckClientReceives(const uint8_t* data, size_t size, int maxChunk,
                                const std::function<bool(uint16_t)>& connect, const std::function<void()>& poll,
                                const std::function<bool()>& connected, const std::vector<std::string>& frames) {
    static LoopbackPeer peer;
    FuzzedDataProvider input(data, size);
    Chunker chunks(input, maxChunk);
    Check(connect(peer.Port()), "client connects");
    std::string written;
    Check(peer.Serve(chunks, poll, connected, &written), "the peer's close ends the connection");
    std::vector<std::string> expected = CutFrames(written, 8912, 2).frames;
    Check(frames.size() <= expected.size() && std::equal(frames.begin(), frames.end(), expected.begin()),
          "the frames delivered are the stream's frames, in order");
    Check(frames.size() == expected.size(), "every frame that arrived before the close is delivered");
}

}  // namespace k7fuzz
