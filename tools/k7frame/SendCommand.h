// `k7frame send HOST PORT ...`: connects with the library's packet client socket (over TLS with
// --tls), or with `send --ws URL` as a WebSocket client (ws://, or wss:// over TLS), writes the frames given on the command line (whole, or as one stream cut into pieces
// with pauses between them), then polls until the expected number of frames came back, the
// server closed, or the time-out passed, printing each frame once it is written and each one
// it receives.
//
// Runs on the calling thread; owns its socket for the run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace k7frame {

class SendCommand {
public:
    // argv[first] is the first argument after "send". Parse gives kExitOk or the usage status;
    // Execute, after a good Parse, the exit status of the run.
    int Parse(int argc, char** argv, int first);
    int Execute();

private:
    struct Frame {
        int protocolOption;  // index of the --protocol that applies, -1 until resolved
        std::string data;
    };

    // Adds the frame of data that option (--hex, --text or --file) gives as text; false with
    // *problem set when the text or the file cannot give one.
    bool AddFrame(const std::string& option, const std::string& text, std::string* problem);
    // Writes the frames with write (each one write, or the stream in --chunk pieces), printing
    // each frame once all its bytes are written; false when a write failed or the connection ended.
    using Writer = std::function<bool(const char* data, size_t count)>;
    bool WriteFrames(const Writer& write, const class FramePrinter& printer, const std::vector<std::string>& frames);
    // The runs over the packet client socket and over WebSocket; frames as they go on the wire.
    int ExecuteTcp(const class FramePrinter& printer, const std::vector<std::string>& frames);
    int ExecuteWebSocket(const class FramePrinter& printer, const std::vector<std::string>& frames);
    // The exit status once the wait for the echoes ended: got of the frames came back, the
    // connection is still open or not, problem tells a framing fault.
    int Outcome(int got, bool open, const std::string& framingProblem) const;

    std::string m_Host;
    uint16_t m_nPort = 0;
    std::vector<uint16_t> m_Protocols;
    std::vector<Frame> m_Frames;
    std::optional<uint32_t> m_Key;
    int m_nExpect = -1;  // -1: as many frames as were sent
    double m_dTimeout = 5.0;
    size_t m_nChunk = 0;  // 0: each frame is one write
    double m_dGap = 0.02;
    bool m_bDump = true;
    bool m_bTls = false;
    std::string m_CaFile;      // empty: the system's CA store
    std::string m_ServerName;  // empty: HOST
    std::string m_WsUrl;       // empty: HOST PORT over TCP
    std::string m_WsOrigin;    // the Origin header of the upgrade; empty: none
    std::string m_WsTarget;    // the request target of the URL
    bool m_bWss = false;       // the URL is wss://
};

}  // namespace k7frame
