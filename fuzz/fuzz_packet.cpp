// The packet's build and read paths in fuzz-chosen sequences: CopyToBuffer of received bytes,
// WriteData, ReadData, Encript/Decript with any key, copies and Clear.
// Properties: no operation touches a byte outside the packet or the caller's buffers (ASan; each
// caller buffer is exactly as long as the call is told); a write never makes the size word
// announce a frame longer than the packet holds (loaded bytes may: senders refuse such frames); a packet built by writes reads back exactly what was written,
// and a loaded one exactly what was loaded; scramble then unscramble gives the packet back; a
// copy reads the same as its source.
#include <cstring>
#include <memory>

#include "k7FuzzSupport.h"
#include "k7Network/k7NetworkPacket.h"

namespace {

using k7fuzz::Check;
constexpr int kSize = k7NetworkPacket::kBufferSize;
constexpr int kHeader = k7NetworkPacket::kHeaderSize;

// What the packet must hold while its content is known: the bytes of the buffer and the cursors.
struct Model {
    bool known = true;
    std::string bytes = std::string(kSize, '\0');
    int read = kHeader;
    int write = kHeader;
    bool loaded = false;  // filled by CopyToBuffer rather than built by writes
};

std::unique_ptr<char[]> Exactly(const std::string& bytes) {
    auto copy = std::make_unique<char[]>(bytes.size() ? bytes.size() : 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

void CheckInvariants(const k7NetworkPacket& packet, const Model& model) {
    if (model.known)
        Check(std::memcmp(packet.GetPacketBuffer(), model.bytes.data(), kSize) == 0, "packet holds what was put in");
}

void CopyIn(FuzzedDataProvider& input, k7NetworkPacket& packet, Model& model) {
    int length = input.ConsumeIntegralInRange<int>(-4, kSize + 4);
    int offset = input.ConsumeIntegralInRange<int>(0, 16);
    std::string source = input.ConsumeBytesAsString(static_cast<size_t>(std::max(length, 0) + offset));
    source.resize(static_cast<size_t>(std::max(length, 0) + offset), 'x');
    auto exact = Exactly(source);
    packet.CopyToBuffer(exact.get(), length, offset);
    if (length < 0 || length > kSize)
        return;  // refused: nothing changes
    model = Model{};
    model.bytes.replace(0, static_cast<size_t>(length), source, static_cast<size_t>(offset), static_cast<size_t>(length));
    model.loaded = true;
    Check(packet.GetReceivedSize() == length, "received size is the length loaded");
}

void Write(FuzzedDataProvider& input, k7NetworkPacket& packet, Model& model) {
    uint16_t length = input.ConsumeIntegralInRange<uint16_t>(0, kSize + 16);
    std::string data = input.ConsumeBytesAsString(length);
    data.resize(length, 'w');
    auto exact = Exactly(data);
    const int sizeBefore = packet.GetPacketSize();  // a loaded frame may already announce too much
    packet.WriteData(exact.get(), length);
    Check(packet.GetPacketSize() <= kSize || packet.GetPacketSize() == sizeBefore,
          "a write never makes the size word announce more than the packet holds");
    // A loaded packet has no agreed place to append to: from there on only the invariants hold.
    if (model.loaded)
        model.known = false;
    if (!model.known || length == 0 || length > kSize - model.write)
        return;  // a write that does not fit changes nothing
    model.bytes.replace(static_cast<size_t>(model.write), length, data);
    model.write += length;
    int field = model.write - kHeader;
    model.bytes[0] = static_cast<char>(field & 0xFF);
    model.bytes[1] = static_cast<char>(field >> 8);
}

void Read(FuzzedDataProvider& input, k7NetworkPacket& packet, Model& model) {
    int length = input.ConsumeIntegralInRange<int>(-2, kSize + 2);
    std::string before(static_cast<size_t>(std::max(length, 1)), '\x5A');
    auto exact = Exactly(before);
    packet.ReadData(exact.get(), length);
    if (!model.known)
        return;
    std::string got(exact.get(), before.size());
    if (length <= 0 || length > kSize - model.read) {
        Check(got == before, "a read that does not fit leaves the destination alone");
        return;
    }
    Check(got == model.bytes.substr(static_cast<size_t>(model.read), static_cast<size_t>(length)),
          "a read returns the packet's next bytes");
    model.read += length;
}

void ScrambleRoundTrip(FuzzedDataProvider& input, k7NetworkPacket& packet) {
    uint32_t key = input.ConsumeIntegral<uint32_t>();
    k7NetworkPacket original(packet);
    bool plain = (static_cast<uint8_t>(original.GetPacketBuffer()[1]) & 0x80) == 0;
    packet.Encript(key);
    Check(packet.GetPacketSize() == original.GetPacketSize(), "scrambling keeps the frame's size");
    if (plain && original.GetDataFieldSize() <= k7NetworkPacket::kMaxDataSize) {
        Check(packet.Decript(key) == 1, "a scrambled packet unscrambles");
        Check(std::memcmp(packet.GetPacketBuffer(), original.GetPacketBuffer(), kSize) == 0,
              "scramble then unscramble gives the packet back");
    }
    packet = original;
}

void Unscramble(FuzzedDataProvider& input, k7NetworkPacket& packet, Model& model) {
    uint32_t key = input.ConsumeIntegral<uint32_t>();
    k7NetworkPacket before(packet);
    if (packet.Decript(key)) {
        k7NetworkPacket back(packet);
        back.Encript(key);
        Check(std::memcmp(back.GetPacketBuffer(), before.GetPacketBuffer(), kSize) == 0,
              "unscramble then scramble gives the packet back");
        model.known = false;
    } else {
        Check(std::memcmp(packet.GetPacketBuffer(), before.GetPacketBuffer(), kSize) == 0,
              "a refused unscramble changes nothing");
    }
}

void CheckCopyReadsTheSame(k7NetworkPacket& packet) {
    k7NetworkPacket copy;
    copy = packet;
    Check(std::memcmp(copy.GetPacketBuffer(), packet.GetPacketBuffer(), kSize) == 0, "a copy holds the same bytes");
    char a[64], b[64];
    std::memset(a, 1, sizeof a);
    std::memset(b, 1, sizeof b);
    k7NetworkPacket probe(packet);
    probe.ReadData(a, sizeof a);
    copy.ReadData(b, sizeof b);
    Check(std::memcmp(a, b, sizeof a) == 0, "a copy reads the same as its source");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    k7NetworkPacket packet(input.ConsumeIntegral<uint16_t>());
    Model model;
    model.bytes[2] = packet.GetPacketBuffer()[2];
    model.bytes[3] = packet.GetPacketBuffer()[3];
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: CopyIn(input, packet, model); break;
            case 1: Write(input, packet, model); break;
            case 2: Read(input, packet, model); break;
            case 3: ScrambleRoundTrip(input, packet); break;
            case 4: Unscramble(input, packet, model); break;
            case 5: CheckCopyReadsTheSame(packet); break;
            case 6: packet.Clear(); model = Model{}; break;
        }
        CheckInvariants(packet, model);
    }
    return 0;
}
