// LoadOptions: the load generator's command line (parsed once in main, read-only afterwards).
#pragma once
#include <string>

struct LoadOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    int connections = 100;
    int frameSize = 64;     // whole frame, header included
    int pipeline = 16;      // frames in flight per connection
    double seconds = 3.0;   // measured time
    double warmup = 1.0;    // time before measuring
    int threads = 1;        // load threads (raw client)
    std::string client = "raw";
    bool tls = false;       // raw client over TLS, the server verified against tlsCa
    std::string tlsCa;
    std::string wsPath;     // raw client as a WebSocket client of this path ("" : plain frames)

    // Smallest frame that carries the connection id and sequence number that are checked.
    static constexpr int kMinFrameSize = 12;
    static constexpr int kMaxFrameSize = 8912;
};

namespace k7cli { class CommandLine; }

// Declares every option on commandLine, each filling its field of options.
void DeclareLoadOptions(k7cli::CommandLine& commandLine, LoadOptions& options);

// What the options cannot say alone: false with the reason when the host is not a loopback
// address, TLS is asked without a CA file, TLS or WebSocket with the library's client, or the
// WebSocket path does not start with '/'.
bool CheckLoadOptions(const LoadOptions& options, std::string& error);

// True for a numeric loopback address: 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const std::string& host);

// The paragraphs of k7_load --help.
const char* LoadSummary();
const char* LoadExitStatus();
