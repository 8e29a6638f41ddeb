/*
 * Binds the load generator's options to the fields of one LoadOptions, with a range or a check on
 * most of them, then tests the rules that span several fields. DeclareLoadOptions only registers;
 * CheckLoadOptions reads finished values, so it belongs after the parse. The host test accepts
 * numeric addresses alone, so no name is ever looked up.
 */
#include "load_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "k7CommandLine.h"

// inet_pton parses numeric text only, so "localhost" and an empty string both come out false.
bool IsLoopbackAddress(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The calls take pointers into o, and the --client handler captures it by reference, so o must
// stay alive and in place until parsing is done.
void DeclareLoadOptions(k7cli::CommandLine& commandLine, LoadOptions& o) {
    commandLine.Integer("port", &o.port, 1, 65535, "the echo server's TCP port").Required();
    commandLine.Text("host", &o.host, "the server's address: 127.0.0.0/8 or ::1, nothing else", "ADDRESS");
    commandLine.Integer("connections", &o.connections, 1, 60000, "connections opened before the warm-up");
    // The bounds come from the constants but the help text spells them out, so change both
    // together.
    commandLine.Integer("size", &o.frameSize, LoadOptions::kMinFrameSize, LoadOptions::kMaxFrameSize,
                        "bytes of each frame, header included (12 to 8912)", "BYTES");
    // At both maxima the raw driver's input buffer is 8912 * 4097 = 36512464 bytes, which still
    // fits the int it is computed in.
    commandLine.Integer("pipeline", &o.pipeline, 1, 4096, "frames in flight per connection");
    commandLine.Real("seconds", &o.seconds, 0.001, 86400, "measured time, in seconds");
    commandLine.Real("warmup", &o.warmup, 0, 86400, "time before measuring, in seconds");
    // The raw driver takes connection numbers modulo the thread count and runs thread 0 on the
    // caller, so the lower bound must stay at least 1.
    commandLine.Integer("threads", &o.threads, 1, 64, "load threads (--client raw)");
    commandLine.Custom("client", "raw|k7",
                       "raw: epoll-driven sockets; k7: the library's k7NetworkClientSocket\n"
                       "polled from the load threads",
                       [&o](const char* value, std::string* problem) {
                           // Stored before it is tested, so a rejected value stays in o.client,
                           // where the message quotes it.
                           o.client = value;
                           if (o.client == "raw" || o.client == "k7")
                               return true;
                           *problem = "--client is raw or k7, not \"" + o.client + "\"";
                           return false;
                       })
        .Default(o.client.c_str());
    commandLine.Flag("tls", &o.tls, "speak TLS (--client raw), verifying the server against --tls-ca");
    commandLine.Text("tls-ca", &o.tlsCa, "PEM file of the CA (or the self-signed certificate) the server's\n"
                                         "certificate must chain to", "FILE");
    commandLine.Text("ws", &o.wsPath, "speak WebSocket (--client raw; over TLS with --tls): the upgrade of\n"
                                      "PATH at connect time, then each batch of frames one masked binary\n"
                                      "message, the echoes read from the server's binary messages", "PATH");
}

// The first rule broken gives the reason: --tls with --client k7 and no CA file reports the
// missing file. The result is read from error itself, so the caller must pass it in empty.
bool CheckLoadOptions(const LoadOptions& options, std::string& error) {
    if (!IsLoopbackAddress(options.host))
        error = "refusing host '" + options.host + "': only loopback addresses (127.0.0.0/8, ::1)";
    else if (options.tls && options.tlsCa.empty())
        error = "--tls needs --tls-ca FILE: the server's certificate is always verified";
    else if (options.tls && options.client != "raw")
        error = "--tls runs with --client raw only";
    else if (!options.wsPath.empty() && options.client != "raw")
        error = "--ws runs with --client raw only";
    else if (!options.wsPath.empty() && options.wsPath[0] != '/')
        error = "--ws takes a path starting with '/', not '" + options.wsPath + "'";
    return error.empty();
}

const char* LoadSummary() {
    return "Drives a framed echo server on a loopback address (nothing else is accepted) and checks\n"
           "every echoed byte. Prints messages/s, MB/s, latency percentiles, errors and a final RESULT\n"
           "line; a READY line marks the moment every connection is open and the warm-up begins.\n";
}

const char* LoadExitStatus() {
    return "exit status: 0 when every echo matched and some were measured, 1 on any mismatch or lost\n"
           "connection, 2 for a bad command line.\n";
}
