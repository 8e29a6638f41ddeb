// beast_ws_echo_server: the framed echo over WebSocket on Boost.Beast's websocket::stream, built
// like asio_echo_server: one io_context run by N worker threads. Each connection accepts the
// upgrade (any path, no compression), then reads one binary message at a time, adds its payload
// to the frame stream, writes the complete frames back as one binary message and reads again
// (one operation in flight per connection, so no strand is needed). A size word over the largest
// frame or a text message closes the connection. Given a certificate chain and key it speaks
// TLS (wss://) on ssl::stream under the WebSocket stream, the TLS handshake first. Stops on
// SIGINT/SIGTERM.
// Usage: beast_ws_echo_server [--port 0] [--threads 2] [--tls-cert FILE --tls-key FILE]
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it under C++20

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "peer/asio_peer.h"
#include "peer/peer_common.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

using TlsStream = peer::AsioTlsStream;
constexpr size_t kMaxMessage = 1024 * 1024;  // as the library's listener: a longer message closes

// One connection on websocket::stream<Next>: Next is tcp::socket, or TlsStream (handshake first).
template <class Next>
class Session : public std::enable_shared_from_this<Session<Next>> {
public:
    Session(Next next, const peer::PeerOptions& options) : m_Ws(std::move(next)), m_Options(options) {}

    void Start() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_Ws).set_option(tcp::no_delay(true), ignored);
        auto self = this->shared_from_this();
        if constexpr (std::is_same_v<Next, TlsStream>) {
            m_Ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                              [this, self](boost::system::error_code error) {
                                                  if (!error) Accept();
                                              });
        } else {
            Accept();
        }
    }

private:
    void Accept() {
        m_Ws.binary(true);
        m_Ws.read_message_max(kMaxMessage);
        m_Ws.auto_fragment(false);
        auto self = this->shared_from_this();
        m_Ws.async_accept([this, self](boost::system::error_code error) {
            if (!error) Read();
        });
    }

    void Read() {
        auto self = this->shared_from_this();
        m_Ws.async_read(m_Message, [this, self](boost::system::error_code error, size_t) {
            if (!error && m_Ws.got_binary()) OnMessage();
        });
    }

    void OnMessage() {
        const size_t n = m_Message.size();
        m_In.resize(m_Length + n);
        asio::buffer_copy(asio::buffer(m_In.data() + m_Length, n), m_Message.data());
        m_Message.consume(n);
        m_Length += n;
        long whole = peer::CompleteFrames(m_In.data(), m_Length);
        if (whole < 0) return;  // dropping the last reference closes the socket
        if (whole == 0) return Read();
        if (m_Options.corruptEvery > 0)
            peer::CorruptFrames(m_In.data(), static_cast<size_t>(whole), m_Options.corruptEvery, m_Frames);
        auto self = this->shared_from_this();
        m_Ws.async_write(asio::buffer(m_In.data(), static_cast<size_t>(whole)),
                         [this, self](boost::system::error_code error, size_t written) {
                             if (!error) OnWritten(written);
                         });
    }

    void OnWritten(size_t written) {
        std::memmove(m_In.data(), m_In.data() + written, m_Length - written);
        m_Length -= written;
        Read();
    }

    websocket::stream<Next> m_Ws;
    const peer::PeerOptions& m_Options;
    beast::flat_buffer m_Message;
    std::vector<char> m_In;  // the frame stream: payload of the messages not echoed yet
    size_t m_Length = 0;
    uint64_t m_Frames = 0;
};

}  // namespace

int main(int argc, char** argv) { return peer::RunAsioPeer<Session>("beast_ws_echo_server", argc, argv); }
