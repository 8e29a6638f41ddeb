// The soak's wire format: every frame is a k7NetworkPacket (size word, protocol, data) whose data
// starts with a 16-byte head (connection id, sequence number, a third value, a check word) and
// goes on with a pattern derived from the head, so a frame that reaches the wrong peer, comes out
// of order or has a byte changed is told apart from a good one.
#pragma once
#include <cstdint>
#include <string>

namespace soak {

// Client to server.
constexpr uint16_t kHello = 1;   // id: the connection's id; the host registers it and welcomes;
                                 // aux: where the client connected from (kFrom...)
constexpr uint16_t kEcho = 2;    // echoed unchanged
constexpr uint16_t kRelay = 3;   // echoed, and the host relays a note to another connection
constexpr uint16_t kBurst = 4;   // the host answers with a burst of the largest frames
constexpr uint16_t kBye = 5;     // the host replies (kByeReply) and then disconnects
// Server to client.
constexpr uint16_t kWelcome = 11;   // answer to kHello
constexpr uint16_t kHost = 12;      // a frame of the host stream (push, relay note, burst); aux: its kind
constexpr uint16_t kByeReply = 13;  // seq: echoes the host sent; aux: host-stream frames it sent
constexpr uint16_t kKick = 14;      // as kByeReply, sent by a host thread before it disconnects

// where a client says it connected from (aux of kHello): the session checks its peer address
constexpr uint32_t kFromAnywhere = 0;  // not checked
constexpr uint32_t kFromIpv6 = 1;      // ::1
constexpr uint32_t kFromProxyV1 = 2;   // the made-up player of its PROXY version 1 header
constexpr uint32_t kFromProxyV2 = 3;   // the same, from a version 2 header

// kinds of host-stream frames (aux of kHost)
constexpr uint32_t kPushed = 1;
constexpr uint32_t kRelayed = 2;
constexpr uint32_t kBurstPart = 3;

constexpr int kHeaderBytes = 4;   // size word and protocol
constexpr int kHeadBytes = 16;    // id, seq, aux, check
constexpr int kMinData = kHeadBytes;
constexpr int kMaxData = 8908;
constexpr int kMaxFrame = kHeaderBytes + kMaxData;

struct Frame {
    uint16_t proto = 0;
    uint32_t id = 0;
    uint32_t seq = 0;
    uint32_t aux = 0;
    int dataBytes = 0;
};

enum class FrameFault { None, Size, Check, Pattern };

// Writes a whole frame (kHeaderBytes + dataBytes) to out; dataBytes in [kMinData, kMaxData].
void BuildFrame(char* out, const Frame& frame);
std::string MakeFrame(const Frame& frame);
// Frame length (header included) announced by the size word at p.
int AnnouncedFrameBytes(const char* p);
// Reads and verifies a whole frame of length bytes.
FrameFault ParseFrame(const char* bytes, int length, Frame* out);

}  // namespace soak
