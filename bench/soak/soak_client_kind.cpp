#include "soak_client_kind.h"

namespace soak {

const char* KindName(Kind kind) {
    static const char* const names[kKindCount] = {"good", "k7", "drip", "pipeline", "burst", "half-close",
                                                  "stall", "garbage", "oversize", "reset", "stop-read",
                                                  "good-ipv6", "k7-ipv6", "k7-tls", "tls-silent", "tls-fin",
                                                  "tls-garbage", "tls-cut-hello", "proxied", "tls-key-update", "idle", "ws", "wss", "ws-hostile",
                                                  "wss-hostile"};
    return names[static_cast<int>(kind)];
}

bool OnLibraryClient(Kind kind) {
    return kind == Kind::K7 || kind == Kind::K7Six || kind == Kind::K7Tls || kind == Kind::TlsSilent ||
           kind == Kind::TlsFin;
}

bool OverTls(Kind kind) {
    return kind == Kind::K7Tls || kind == Kind::TlsSilent || kind == Kind::TlsFin || kind == Kind::TlsGarbage ||
           kind == Kind::TlsCutHello || kind == Kind::TlsKeyUpdate || OverWss(kind);
}

bool OverIpv6(Kind kind) { return kind == Kind::Good6 || kind == Kind::K7Six; }

bool OverProxy(Kind kind) { return kind == Kind::Proxied; }

bool OverWebSocket(Kind kind) { return kind == Kind::WebSocket || OverWss(kind) || kind == Kind::WsHostile; }

bool OverWss(Kind kind) { return kind == Kind::Wss || kind == Kind::WssHostile; }

bool HostileWebSocket(Kind kind) { return kind == Kind::WsHostile || kind == Kind::WssHostile; }

KindMix MixOf(int connections, const MixSwitches& switches) {
    // percent of the connections for every kind but Good, which takes the rest
    static const int percent[kKindCount] = {0, 12, 5, 3, 3, 6, 4, 4, 3, 5, 2, 4, 2, 4, 2, 2, 2, 2, 4, 2, 3, 4, 2, 3, 2};
    KindMix mix{};
    int others = 0;
    for (int k = 1; k < kKindCount; ++k) {
        const Kind kind = static_cast<Kind>(k);
        if ((OnLibraryClient(kind) && !switches.library) || (OverTls(kind) && !switches.tls) ||
            (OverIpv6(kind) && !switches.ipv6) || (OverProxy(kind) && !switches.proxy) ||
            (kind == Kind::Idle && !switches.idle) || (OverWebSocket(kind) && !switches.webSocket))
            continue;
        int n = connections * percent[k] / 100;
        if (n == 0 && connections >= 40)
            n = 1;
        mix[k] = n;
        others += n;
    }
    mix[0] = connections - others;
    return mix;
}

bool ChecksStream(Kind kind) {
    switch (kind) {
    case Kind::Good:
    case Kind::K7:
    case Kind::Drip:
    case Kind::Pipeline:
    case Kind::Burst:
    case Kind::HalfClose:
    case Kind::Good6:
    case Kind::K7Six:
    case Kind::K7Tls:
    case Kind::TlsSilent:
    case Kind::TlsFin:
    case Kind::Proxied:
    case Kind::WebSocket:
    case Kind::Wss:
        return true;
    default:
        return false;
    }
}

}  // namespace soak
