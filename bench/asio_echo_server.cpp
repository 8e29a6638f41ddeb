// asio_echo_server: the framed echo on Boost.Asio, built like the library's server: one
// io_context (the completion queue) run by N worker threads. Each connection reads, cuts the
// complete frames and writes them back with one async_write, then reads again (one operation in
// flight per connection, so no strand is needed). A size word over the largest frame closes the
// connection. Given a certificate chain and key it speaks TLS on ssl::stream (TLS 1.2 and up, no
// compression), the handshake first, then the same echo. Stops on SIGINT/SIGTERM.
// Usage: asio_echo_server [--port 0] [--threads 2] [--tls-cert FILE --tls-key FILE]
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it under C++20

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

#include "peer/asio_peer.h"
#include "peer/peer_common.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using TlsStream = peer::AsioTlsStream;

// One connection on a Stream: tcp::socket, or TlsStream (handshake first).
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, const peer::PeerOptions& options)
        : m_Socket(std::move(stream)), m_Options(options) {}

    void Start() {
        boost::system::error_code ignored;
        m_Socket.lowest_layer().set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            auto self = this->shared_from_this();
            m_Socket.async_handshake(asio::ssl::stream_base::server, [this, self](boost::system::error_code error) {
                if (!error) Read();
            });
        } else {
            Read();
        }
    }

private:
    void Read() {
        auto self = this->shared_from_this();
        m_Socket.async_read_some(asio::buffer(m_In.data() + m_Length, m_In.size() - m_Length),
                                 [this, self](boost::system::error_code error, size_t n) {
                                     if (!error) OnRead(n);
                                 });
    }

    void OnRead(size_t n) {
        m_Length += n;
        long whole = peer::CompleteFrames(m_In.data(), m_Length);
        if (whole < 0) return;  // dropping the last reference closes the socket
        if (whole == 0) return Read();
        if (m_Options.corruptEvery > 0)
            peer::CorruptFrames(m_In.data(), static_cast<size_t>(whole), m_Options.corruptEvery, m_Frames);
        auto self = this->shared_from_this();
        asio::async_write(m_Socket, asio::buffer(m_In.data(), static_cast<size_t>(whole)),
                          [this, self](boost::system::error_code error, size_t written) {
                              if (!error) OnWritten(written);
                          });
    }

    void OnWritten(size_t written) {
        std::memmove(m_In.data(), m_In.data() + written, m_Length - written);
        m_Length -= written;
        Read();
    }

    Stream m_Socket;
    const peer::PeerOptions& m_Options;
    std::array<char, 65536> m_In;
    size_t m_Length = 0;
    uint64_t m_Frames = 0;
};

}  // namespace

int main(int argc, char** argv) { return peer::RunAsioPeer<Session>("asio_echo_server", argc, argv); }
