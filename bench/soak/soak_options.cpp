#include "soak_options.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

namespace soak {
namespace {

bool ToInt(const std::string& text, long low, long high, int& out) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool ToSeconds(const std::string& text, double& out) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0.0) || value > 7 * 86400.0)
        return false;
    out = value;
    return true;
}

using Setter = std::function<bool(const std::string&, SoakOptions&)>;

const std::map<std::string, Setter>& Setters() {
    static const std::map<std::string, Setter> setters = {
        {"seconds", [](auto& v, auto& o) { return ToSeconds(v, o.seconds) && o.seconds > 0; }},
        {"connections", [](auto& v, auto& o) { return ToInt(v, 1, 50000, o.connections); }},
        {"workers", [](auto& v, auto& o) { return ToInt(v, 1, 64, o.workers); }},
        {"sessions", [](auto& v, auto& o) { return ToInt(v, 1, 200000, o.sessions); }},
        {"client-threads", [](auto& v, auto& o) { return ToInt(v, 1, 64, o.clientThreads); }},
        {"flood-rate", [](auto& v, auto& o) { return ToInt(v, 0, 100000, o.floodRate); }},
        {"silent-rate", [](auto& v, auto& o) { return ToInt(v, 0, 100000, o.silentRate); }},
        {"push-rate", [](auto& v, auto& o) { return ToInt(v, 0, 1000000, o.pushRate); }},
        {"kick-rate", [](auto& v, auto& o) { return ToInt(v, 0, 100000, o.kickRate); }},
        {"refused-rate", [](auto& v, auto& o) { return ToInt(v, 0, 1000000, o.refusedRate); }},
        {"restart-every", [](auto& v, auto& o) { return ToSeconds(v, o.restartEvery); }},
        {"ulimit", [](auto& v, auto& o) { return ToInt(v, 0, 1 << 20, o.ulimit) && (o.ulimit == 0 || o.ulimit >= 16); }},
        {"queue-cap-kb", [](auto& v, auto& o) { return ToInt(v, 1, 1 << 20, o.queueCapKb); }},
        {"rss-slack-mb", [](auto& v, auto& o) { return ToInt(v, 0, 1 << 20, o.rssSlackMb); }},
        {"max-acceptor-share", [](auto& v, auto& o) { return ToInt(v, 1, 100, o.maxAcceptorShare); }},
        {"hang-ms", [](auto& v, auto& o) { return ToInt(v, 100, 3600000, o.hangMs); }},
        {"seed", [](auto& v, auto& o) {
             int seed = 0;
             bool ok = ToInt(v, 0, 0x7FFFFFFF, seed);
             o.seed = static_cast<unsigned>(seed);
             return ok;
         }},
        {"role", [](auto& v, auto& o) { o.role = v; return v == "clients"; }},
        {"port", [](auto& v, auto& o) { return ToInt(v, 1, 65535, o.port); }},
    };
    return setters;
}

}  // namespace

std::vector<std::string> SoakOptions::ClientArguments(int serverPort) const {
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%g", v);
        return std::string(text);
    };
    return {"--role", "clients", "--port", std::to_string(serverPort),
            "--seconds", number(seconds), "--connections", std::to_string(connections),
            "--client-threads", std::to_string(clientThreads), "--flood-rate", std::to_string(floodRate),
            "--silent-rate", std::to_string(silentRate),
            "--hang-ms", std::to_string(hangMs), "--seed", std::to_string(seed)};
}

bool ParseOptions(int argc, char** argv, SoakOptions& options, bool& help, std::string& error) {
    help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2), value;
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        auto setter = Setters().find(name);
        if (setter == Setters().end()) {
            error = "unknown option --" + name;
            return false;
        }
        if (!setter->second(value, options)) {
            error = "bad value '" + value + "' for --" + name;
            return false;
        }
    }
    return true;
}

void PrintHelp() {
    std::puts(
        "usage: soak [options]\n"
        "\n"
        "Runs the library's server (server context, session manager, sessions) on 127.0.0.1 and,\n"
        "in a second process, clients that come and go for the given time: well-behaved clients\n"
        "(plain sockets and k7NetworkClientSocket) that check every byte they get back, and clients\n"
        "that stall, drip one byte at a time, send garbage or over-long size words, half-close,\n"
        "reset mid-frame, stop reading, pipeline hard, ask for bursts, or flood connects. The host\n"
        "sends from other threads, relays between sessions, replies and then disconnects,\n"
        "connects to a closed port from its own process (so descriptor numbers churn),\n"
        "disconnects sessions from other threads and stops and starts the server context.\n"
        "At the end it prints its figures and checks and exits 1 on any loss, cross or leak.\n"
        "\n"
        "options (defaults in brackets):\n"
        "  --seconds S          how long clients come and go [20]\n"
        "  --connections N      client connections held at once [300]\n"
        "  --workers N          server worker threads [2]\n"
        "  --sessions N         session pool [connections*5/4+64]\n"
        "  --client-threads N   threads of the client process [2]\n"
        "  --flood-rate N       connects a second that close at once [200]\n"
        "  --silent-rate N      connects a second that send an over-long size word, then stay\n"
        "                       silent without closing for 5 s [100]\n"
        "  --push-rate N        frames a second sent by host threads [400]\n"
        "  --kick-rate N        sessions a second disconnected by a host thread [10]\n"
        "  --refused-rate N     connects a second from the server's own process (a\n"
        "                       k7NetworkClientSocket) to a closed port: its sockets share the\n"
        "                       server's descriptor numbers [1000]\n"
        "  --restart-every S    seconds between server stop/starts, 0 never [6]\n"
        "  --ulimit N           descriptor limit of the server process (exhaustion), 0 unchanged [0]\n"
        "  --queue-cap-kb N     the library's write queue bound per connection, for the memory\n"
        "                       budget [1024]\n"
        "  --rss-slack-mb N     RSS allowed above the start at the end [48]\n"
        "  --max-acceptor-share P  acceptor thread's share of the server process's CPU time,\n"
        "                       percent (a spinning acceptor takes most of it, whatever the\n"
        "                       machine's load) [25]\n"
        "  --hang-ms MS         a connect answered neither by a welcome nor a close within MS\n"
        "                       counts as hung, as does an over-long size word not closed [10000]\n"
        "  --seed N             random seed [1]\n"
        "  --quiet              no progress lines\n"
        "\n"
        "checks: bytes crossed between connections, frames lost, reordered or corrupted, replies\n"
        "and kick notices before the disconnect, readers cut off, hung connects, a handle value\n"
        "repeated within 10 s, session count back to 0, descriptors, RSS and the library's live\n"
        "blocks (k7mem) back to their start, peak memory within the per-connection budget, the\n"
        "acceptor's share of the CPU. Only 127.0.0.1 is used.");
}

}  // namespace soak
