// `k7frame send HOST PORT ...`: connects with the library's packet client socket (over TLS with
// --tls), writes the frames given on the command line (whole, or as one stream cut into pieces
// with pauses between them), then polls until the expected number of frames came back, the
// server closed, or the time-out passed, printing each frame once it is written and each one
// it receives.
//
// Runs on the calling thread; owns its socket for the run.
#pragma once
#include <cstdint>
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
    // Writes the frames (each one write, or the stream in --chunk pieces), printing each frame once
    // all its bytes are written; false when a write failed or the connection ended.
    bool WriteFrames(class FrameClient& client, const class FramePrinter& printer,
                     const std::vector<std::string>& frames);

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
};

}  // namespace k7frame
