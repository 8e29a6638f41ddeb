// Shared by the Boost.Asio peers (asio_echo_server, beast_ws_echo_server): the acceptor that
// starts a Session<tcp::socket> or, given a certificate and key, a Session<ssl::stream> per
// connection, and the program around it: N worker threads on one io_context, stopped by SIGINT
// or SIGTERM. Header only; include <utility> and the Asio headers before it (Boost 1.74 under
// C++20). The server and its TLS context live on the main thread; sessions on the workers.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "peer/peer_common.h"

namespace peer {

using AsioTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Session<Stream> is constructed from (Stream, const PeerOptions&) and started with Start().
template <template <class> class Session>
class AsioServer {
public:
    AsioServer(boost::asio::io_context& io, const PeerOptions& options)
        : m_Acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                        static_cast<uint16_t>(options.port))),
          m_Options(options) {
        namespace ssl = boost::asio::ssl;
        if (!options.tlsCert.empty()) {
            m_pTls = std::make_unique<ssl::context>(ssl::context::tls_server);
            m_pTls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
            m_pTls->use_certificate_chain_file(options.tlsCert);
            m_pTls->use_private_key_file(options.tlsKey, ssl::context::pem);
        }
        Accept();
    }

    int Port() const { return m_Acceptor.local_endpoint().port(); }

private:
    void Accept() {
        using boost::asio::ip::tcp;
        m_Acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (!error && m_pTls)
                std::make_shared<Session<AsioTlsStream>>(AsioTlsStream(std::move(socket), *m_pTls), m_Options)->Start();
            else if (!error)
                std::make_shared<Session<tcp::socket>>(std::move(socket), m_Options)->Start();
            if (error != boost::asio::error::operation_aborted) Accept();
        });
    }

    boost::asio::ip::tcp::acceptor m_Acceptor;
    const PeerOptions& m_Options;
    std::unique_ptr<boost::asio::ssl::context> m_pTls;  // null: plain TCP
};

// The peer's main: reads the options, serves until SIGINT/SIGTERM; the exit status.
template <template <class> class Session>
int RunAsioPeer(const char* name, int argc, char** argv) {
    PeerOptions options;
    if (!ParsePeerOptions(argc, argv, options) || options.tlsCert.empty() != options.tlsKey.empty()) {
        std::fprintf(stderr, "usage: %s [--port 0] [--threads 2] [--tls-cert FILE --tls-key FILE]\n", name);
        return 2;
    }
    try {
        boost::asio::io_context io(options.threads);
        AsioServer<Session> server(io, options);
        boost::asio::signal_set stop(io, SIGINT, SIGTERM);
        stop.async_wait([&io](boost::system::error_code, int) { io.stop(); });
        AnnouncePort(name, server.Port(), options.threads);

        std::vector<std::thread> workers;
        for (int i = 1; i < options.threads; ++i) workers.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& t : workers) t.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

}  // namespace peer
