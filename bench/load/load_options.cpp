#include "load_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

bool ToInt(const std::string& text, int low, int high, int& out) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

bool ToSeconds(const std::string& text, double& out) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0.0) || value > 86400.0) return false;
    out = value;
    return true;
}

bool Apply(const std::string& name, const std::string& value, LoadOptions& o) {
    if (name == "host") { o.host = value; return true; }
    if (name == "port") return ToInt(value, 1, 65535, o.port);
    if (name == "connections") return ToInt(value, 1, 60000, o.connections);
    if (name == "size") return ToInt(value, LoadOptions::kMinFrameSize, LoadOptions::kMaxFrameSize, o.frameSize);
    if (name == "pipeline") return ToInt(value, 1, 4096, o.pipeline);
    if (name == "seconds") return ToSeconds(value, o.seconds) && o.seconds > 0.0;
    if (name == "warmup") return ToSeconds(value, o.warmup);
    if (name == "threads") return ToInt(value, 1, 64, o.threads);
    if (name == "client") {
        o.client = value;
        return value == "raw" || value == "k7";
    }
    return false;
}

}  // namespace

bool IsLoopbackAddress(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool ParseLoadOptions(int argc, char** argv, LoadOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2), value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "option --" + name + " needs a value";
            return false;
        }
        if (!Apply(name, value, options)) {
            error = "bad option --" + name + " '" + value + "'";
            return false;
        }
    }
    if (options.port == 0) {
        error = "--port is required";
        return false;
    }
    if (!IsLoopbackAddress(options.host)) {
        error = "refusing host '" + options.host + "': only loopback addresses (127.0.0.0/8, ::1)";
        return false;
    }
    return true;
}

const char* LoadUsage() {
    return "usage: k7_load --port P [--host 127.0.0.1] [--connections 100] [--size 64]\n"
           "               [--pipeline 16] [--seconds 3] [--warmup 1] [--threads 1]\n"
           "               [--client raw|k7]\n"
           "Drives a framed echo server on a loopback address (nothing else is accepted) and checks\n"
           "every echoed byte. --size is the whole frame (12..8912 bytes), --pipeline the frames in\n"
           "flight per connection, --client raw uses epoll-driven sockets, --client k7 the library's\n"
           "k7NetworkClientSocket polled from the load threads. Prints messages/s, MB/s, latency\n"
           "percentiles, errors and a final RESULT line; exits 1 on any mismatch or lost connection.\n";
}
