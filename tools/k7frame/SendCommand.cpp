#include "SendCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Arguments.h"
#include "ExitCode.h"
#include "FrameClient.h"
#include "FramePrinter.h"
#include "FrameStream.h"
#include "PeerStream.h"
#include "WebSocketClient.h"
#include "WebSocketUrl.h"
#include "Values.h"
#include "k7Base/k7Net.h"
#include "k7Network/k7Network.h"

namespace k7frame {

namespace {

const char* const kSummary =
    "Connects to HOST:PORT (an IPv4 or IPv6 address, or a host name) with the library's packet\n"
    "client socket (or, with --ws URL instead of HOST PORT, as a WebSocket client), sends one\n"
    "frame for each --hex, --text or --file (in that order) and prints each frame once it is\n"
    "written and the frames that come back: size word, scramble flag, protocol and a hex/ASCII\n"
    "dump of the data.\n";

}  // namespace

bool SendCommand::AddFrame(const std::string& option, const std::string& text, std::string* problem) {
    // The index of the latest --protocol, or -1 when none has come yet. For \"--text a --protocol
    // 7 --text b --protocol 9 --text c\" the indexes are -1, 0 and 1, which Execute resolves to 7,
    // 7 and 9. The data starts as the option's own text, which is already right for --text; the
    // other two options overwrite it below.
    Frame frame{static_cast<int>(m_Protocols.size()) - 1, text};
    int error = 0;
    if (option == "--hex" && !ParseHexBytes(text, &frame.data)) {
        *problem = "--hex takes pairs of hex digits, not \"" + text + "\"";
        return false;
    }
    if (option == "--file" && !ReadWholeFile(text, &frame.data, &error)) {
        *problem = "cannot read " + text + ": " + std::strerror(error);
        return false;
    }
    // Besides the frame limit, this keeps the size within the uint16_t that Execute casts it to.
    if (frame.data.size() > static_cast<size_t>(k7NetworkPacket::kMaxDataSize)) {
        *problem = option + " gives " + std::to_string(frame.data.size()) + " bytes; a frame holds at most 8908";
        return false;
    }
    // Reached only after every check, so a refused option leaves no frame behind.
    m_Frames.push_back(std::move(frame));
    return true;
}

int SendCommand::Parse(int argc, char** argv, int first) {
    Arguments args("send", kSummary);
    k7cli::CommandLine& line = args.Line();
    line.Positional("HOST", [this](const char* value, std::string*) { m_Host = value; return true; },
                    "IPv4 or IPv6 address or host name of the server", true);
    line.Positional("PORT", Arguments::NumberReader("PORT", 0xFFFF, [this](uint64_t value) {
        m_nPort = static_cast<uint16_t>(value);
    }), "the server's TCP port, 1-65535 (HOST and PORT are required without --ws)", true);
    line.Custom("protocol", "N",
                "protocol identifier (0-65535) of the frames given after it; a frame\n"
                "before any --protocol takes the first one (repeatable)",
                Arguments::NumberReader("--protocol", 0xFFFF, [this](uint64_t value) {
                    m_Protocols.push_back(static_cast<uint16_t>(value));
                }))
        .Required();
    for (const char* option : {"hex", "text", "file"}) {
        const char* help = option[0] == 'h'   ? "data as hex pairs (\"01 02 ff\", \"0102ff\", \"01:02:ff\")"
                           : option[0] == 't' ? "data as the bytes of TEXT"
                                              : "data read from PATH (\"-\": standard input); at most 8908 bytes a frame";
        std::string name = std::string("--") + option;
        line.Custom(option, option[0] == 'h' ? "BYTES" : option[0] == 't' ? "TEXT" : "PATH", help,
                    [this, name](const char* value, std::string* problem) { return AddFrame(name, value, problem); });
    }
    args.Common(&m_Key, &m_bDump,
                "scramble every frame with KEY (32-bit) before sending it, and show the\n"
                "scrambled frames that come back descrambled with it");
    args.Number("expect", &m_nExpect, 1000000, "frames to wait for; 0: do not wait").Default("as many as were sent");
    args.Seconds("timeout", &m_dTimeout, "seconds to wait for them").Default("5");
    args.Number("chunk", &m_nChunk, 1u << 30,
                "write the frames as one byte stream in pieces of N bytes, pausing --gap\n"
                "seconds between pieces: splits frames across TCP segments, or (N larger\n"
                "than all frames) sends them all in one write; 0: each frame is one write")
        .Default("0");
    args.Seconds("gap", &m_dGap, "seconds between the pieces of --chunk").Default("0.02");
    line.Text("ws", &m_WsUrl,
              "connect to a WebSocket listener instead of HOST PORT: ws://HOST[:PORT][/PATH],\n"
              "or wss://... over TLS (--ca and --server-name apply); each write is one\n"
              "masked binary message, the echoes are read from binary messages",
              "URL");
    line.Text("ws-origin", &m_WsOrigin, "the Origin header of the WebSocket upgrade, as a browser page sends it", "ORIGIN")
        .Default("none");
    line.Flag("tls", &m_bTls,
              "connect over TLS, verifying the server's certificate and its name");
    line.Text("ca", &m_CaFile, "PEM file of the CA certificates to trust with --tls", "FILE")
        .Default("the system's CA store");
    line.Text("server-name", &m_ServerName,
              "the name (or IP address) the server's certificate must carry with --tls", "NAME")
        .Default("HOST");
    int parsed = args.Parse(argc, argv, first);
    if (parsed != kExitOk)
        return parsed;
    if (!m_WsUrl.empty()) {
        WebSocketUrl url;
        std::string problem;
        if (!m_Host.empty())
            return args.Fail("give --ws URL or HOST PORT, not both");
        if (m_bTls)
            return args.Fail("--tls goes with HOST PORT; a wss:// URL runs over TLS");
        if (!url.Parse(m_WsUrl, &problem))
            return args.Fail(problem);
        m_Host = url.host;
        m_nPort = url.port;
        m_WsTarget = url.path;
        m_bWss = url.secure;
    } else if (m_Host.empty()) {
        return args.Fail("HOST and PORT are required (or --ws URL)");
    } else if (!m_WsOrigin.empty()) {
        return args.Fail("--ws-origin goes with --ws");
    }
    if (m_nPort == 0)
        return args.Fail("PORT must be 1-65535, not \"0\"");
    if (m_Frames.empty())
        return args.Fail("nothing to send: give --hex, --text or --file");
    if (m_nExpect < 0)
        m_nExpect = static_cast<int>(m_Frames.size());
    if (!m_bTls && !m_bWss && (!m_CaFile.empty() || !m_ServerName.empty()))
        return args.Fail("--ca and --server-name go with --tls (or a wss:// URL)");
    return kExitOk;
}

int SendCommand::Execute() {
    k7NetworkRegisterMetas();
    FramePrinter printer(stdout, m_Key, m_bDump);
    std::vector<std::string> frames;
    for (const Frame& frame : m_Frames) {
        k7NetworkPacket packet(m_Protocols[frame.protocolOption < 0 ? 0 : frame.protocolOption]);
        packet.WriteData(frame.data.data(), static_cast<uint16_t>(frame.data.size()));
        if (m_Key)
            packet.Encript(*m_Key);
        frames.emplace_back(packet.GetPacketBuffer(), static_cast<size_t>(packet.GetPacketSize()));
    }

    return m_WsUrl.empty() ? ExecuteTcp(printer, frames) : ExecuteWebSocket(printer, frames);
}

int SendCommand::ExecuteTcp(const FramePrinter& printer, const std::vector<std::string>& frames) {
    FrameClient client(printer);
    if (m_bTls) {
        const std::string name = m_ServerName.empty() ? m_Host : m_ServerName;
        k7NetworkTlsClientOptions options{name.c_str(), m_CaFile.empty() ? nullptr : m_CaFile.c_str()};
        if (!client.EnableTls(options)) {
            std::fprintf(stderr, "k7frame send: cannot use TLS (see the line above)\n");
            return kExitConnection;
        }
    }
    if (!client.ConnectTo(m_Host.c_str(), m_nPort)) {  // a name's IPv6 and IPv4 addresses alike
        int code = k7Net::GetLastError();
        const bool six = m_Host.find(':') != std::string::npos;
        std::fprintf(stderr, "k7frame send: cannot connect to %s%s%s:%u: %s (error %d)\n", six ? "[" : "",
                     m_Host.c_str(), six ? "]" : "", m_nPort, k7NetworkErrorText(code), code);
        return kExitConnection;
    }
    bool written = WriteFrames([&client](const char* data, size_t count) {
        return client.SendPacketMessage(data, static_cast<int>(count)) == static_cast<int>(count);
    }, printer, frames);
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(m_dTimeout);
    while (client.Frames() < m_nExpect && client.IsConnected() && std::chrono::steady_clock::now() < deadline) {
        client.SelectEvent();
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a polled client's frame loop
    }
    std::fflush(stdout);
    if (!written) {
        std::fprintf(stderr, "k7frame send: writing to %s:%u failed\n", m_Host.c_str(), m_nPort);
        return kExitConnection;
    }
    return Outcome(client.Frames(), client.IsConnected(), client.FramingProblem());
}

// The connection, the TLS handshake and the upgrade share the one --timeout, and so do the writes
// and the wait for the echoes after them.
int SendCommand::ExecuteWebSocket(const FramePrinter& printer, const std::vector<std::string>& frames) {
    const PeerStream::Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(m_dTimeout));
    WebSocketUrl url;
    std::string problem;
    url.Parse(m_WsUrl, &problem);
    PeerStream stream;
    if (!stream.Connect(m_Host, m_nPort, deadline, &problem)) {
        std::fprintf(stderr, "k7frame send: cannot connect to %s: %s\n", url.Authority().c_str(), problem.c_str());
        return kExitConnection;
    }
    if (m_bWss && !stream.StartTls({m_ServerName.empty() ? m_Host : m_ServerName, m_CaFile}, deadline, &problem)) {
        std::fprintf(stderr, "k7frame send: %s\n", problem.c_str());
        return kExitConnection;
    }
    WebSocketClient client(stream);
    if (!client.Upgrade(m_WsTarget, url.Authority(), m_WsOrigin, deadline, &problem)) {
        std::fprintf(stderr, "k7frame send: %s\n", problem.c_str());
        return kExitConnection;
    }
    FrameStream echoes(printer);
    const WebSocketClient::PayloadSink sink = [&echoes](const char* data, size_t count) { echoes.Add(data, count); };
    bool written = WriteFrames([&](const char* data, size_t count) {
        return client.SendMessage(data, count, deadline);
    }, printer, frames);
    std::fflush(stdout);
    bool open = written;
    while (open && echoes.Frames() < m_nExpect && !echoes.OverLong() && std::chrono::steady_clock::now() < deadline) {
        open = client.Receive(sink, deadline);
        std::fflush(stdout);
    }
    if (!written) {
        std::fprintf(stderr, "k7frame send: writing to %s failed%s%s\n", url.Authority().c_str(),
                     client.Problem().empty() ? "" : ": ", client.Problem().c_str());
        return kExitConnection;
    }
    if (!open && echoes.Frames() < m_nExpect && !client.Problem().empty() && echoes.Problem().empty())
        std::fprintf(stderr, "k7frame send: %s\n", client.Problem().c_str());
    return Outcome(echoes.Frames(), open, echoes.Problem());
}

int SendCommand::Outcome(int got, bool open, const std::string& framingProblem) const {
    if (got >= m_nExpect)
        return kExitOk;
    if (!framingProblem.empty()) {
        std::fprintf(stderr, "k7frame send: %s; connection closed\n", framingProblem.c_str());
        return kExitFraming;
    }
    if (!open) {
        std::fprintf(stderr, "k7frame send: %s:%u closed the connection after %d of %d frames\n", m_Host.c_str(),
                     m_nPort, got, m_nExpect);
        return kExitConnection;
    }
    std::fprintf(stderr, "k7frame send: timeout: %d of %d frames came back within %g s\n", got, m_nExpect,
                 m_dTimeout);
    return kExitTimeout;
}

bool SendCommand::WriteFrames(const Writer& write, const FramePrinter& printer, const std::vector<std::string>& frames) {
    std::string stream;
    for (const std::string& frame : frames)
        stream += frame;
    size_t shown = 0;         // frames printed so far: those whose every byte is written
    uint64_t shownBytes = 0;  // their bytes
    for (size_t position = 0; position < stream.size();) {
        if (m_nChunk != 0 && position > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(m_dGap));  // a separate segment
        size_t length = m_nChunk == 0 ? frames[shown].size() : std::min(m_nChunk, stream.size() - position);
        if (!write(stream.data() + position, length))
            return false;
        position += length;
        for (; shown < frames.size() && shownBytes + frames[shown].size() <= position; ++shown) {
            printer.Print("sent frame " + std::to_string(shown + 1), shownBytes, frames[shown].data(),
                          static_cast<int>(frames[shown].size()));
            shownBytes += frames[shown].size();
        }
    }
    return true;
}

}  // namespace k7frame
