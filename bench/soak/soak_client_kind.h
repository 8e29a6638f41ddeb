// The kinds of soak clients and how many of each a run holds.
#pragma once
#include <array>

namespace soak {

enum class Kind {
    Good,       // paced echoes and relay requests, then a goodbye; checks every byte
    K7,         // as Good, through k7NetworkClientSocket polled from a loop
    Drip,       // as Good, one byte at a time
    Pipeline,   // large frames, up to 4 MiB in flight, reading steadily at 8 MB/s
    Burst,      // asks for a burst of the largest frames and reads as fast as it can
    HalfClose,  // sends, half-closes at once, expects every echo before the end
    Stall,      // sends half a frame and waits
    Garbage,    // random bytes
    Oversize,   // a size word over the largest frame; expects the close
    Reset,      // resets the connection in the middle of a frame
    StopRead,   // sends and never reads
    Good6,      // as Good, over IPv6 (::1)
    K7Six,      // as K7, over IPv6 (::1)
    K7Tls,      // as K7, over TLS (the library's TLS client)
    TlsSilent,  // as K7Tls, silent for a while after the handshake before its hello
    TlsFin,     // as K7Tls; after its requests a FIN without close_notify; expects every echo first
    TlsGarbage, // random bytes instead of a ClientHello; expects the close
    TlsCutHello,// a real ClientHello cut short, then silence; expects the close (handshake time-out)
    Proxied,    // as Good, through the listener that expects the PROXY protocol: a version 1 or 2
                // header naming a made-up player first, in the same write as the hello
    TlsKeyUpdate,  // a TLS session that then sends key updates, each asking for one back, back to
                   // back and with no data; expects the close (a run of records without data)
    Idle,       // hello and one echo, then silence without a close: the server's idle time-out ends it
    WebSocket,  // as Good, over the WebSocket listener: frames cut across messages, several in one
    Wss,        // as WebSocket, over TLS (wss://)
    WsHostile,  // a WebSocket player with one offence (soak_websocket.h); expects its answer and the close
    WssHostile, // as WsHostile, over TLS (wss://)
    KindCount
};

constexpr int kKindCount = static_cast<int>(Kind::KindCount);
using KindMix = std::array<int, kKindCount>;

// Which families of clients a run holds.
struct MixSwitches {
    bool library = true;  // clients on k7NetworkClientSocket (off under a descriptor limit: their
                          // blocking connect would stall a loop when the server cannot accept)
    bool tls = true;
    bool ipv6 = true;
    bool proxy = true;
    bool idle = true;     // the server runs with an idle time-out
    bool webSocket = true;
};

const char* KindName(Kind kind);
// Connections of each kind for a run of that many connections (at least one of each kind switched
// on from 40 on).
KindMix MixOf(int connections, const MixSwitches& switches);
// Kinds that read and check what they receive until a notice or the end.
bool ChecksStream(Kind kind);
// Kinds on k7NetworkClientSocket (the others are plain sockets).
bool OnLibraryClient(Kind kind);
bool OverTls(Kind kind);
bool OverIpv6(Kind kind);
bool OverProxy(Kind kind);
bool OverWebSocket(Kind kind);
// The WebSocket kinds over TLS, on the TLS WebSocket listener.
bool OverWss(Kind kind);
// The WebSocket kinds with an offence.
bool HostileWebSocket(Kind kind);

}  // namespace soak
