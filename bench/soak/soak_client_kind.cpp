#include "soak_client_kind.h"

namespace soak {

const char* KindName(Kind kind) {
    static const char* const names[kKindCount] = {"good", "k7", "drip", "pipeline", "burst", "half-close",
                                                  "stall", "garbage", "oversize", "reset", "stop-read"};
    return names[static_cast<int>(kind)];
}

KindMix MixOf(int connections, bool noK7) {
    // percent of the connections for every kind but Good, which takes the rest
    static const int percent[kKindCount] = {0, 12, 5, 3, 3, 6, 4, 4, 3, 5, 2};
    KindMix mix{};
    int others = 0;
    for (int k = 1; k < kKindCount; ++k) {
        if (k == static_cast<int>(Kind::K7) && noK7)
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
        return true;
    default:
        return false;
    }
}

}  // namespace soak
