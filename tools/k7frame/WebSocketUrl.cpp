#include "WebSocketUrl.h"

#include <cstdlib>

namespace k7frame {

bool WebSocketUrl::Parse(const std::string& text, std::string* problem) {
    *problem = "--ws takes ws://HOST[:PORT][/PATH] or wss://..., not \"" + text + "\"";
    size_t rest = 0;
    if (text.rfind("ws://", 0) == 0) {
        secure = false;
        rest = 5;
    } else if (text.rfind("wss://", 0) == 0) {
        secure = true;
        rest = 6;
    } else {
        return false;
    }
    size_t slash = text.find_first_of("/?", rest);
    std::string authority = text.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    path = slash == std::string::npos ? "/" : text.substr(slash);
    if (path[0] == '?')
        path.insert(0, "/");
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portText = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (host.empty() || path.find_first_of(" \r\n") != std::string::npos)
        return false;
    port = secure ? 443 : 80;
    if (authority.back() == ':')
        return false;
    if (!portText.empty()) {
        char* end = nullptr;
        unsigned long number = std::strtoul(portText.c_str(), &end, 10);
        if (*end != '\0' || number == 0 || number > 0xFFFF || portText[0] == '-' || portText[0] == '+')
            return false;
        port = static_cast<uint16_t>(number);
    }
    problem->clear();
    return true;
}

std::string WebSocketUrl::Authority() const {
    const bool six = host.find(':') != std::string::npos;
    return (six ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace k7frame
