/*
 * Classifies the start of a byte run by its two-byte size word and words the complaint when no
 * whole frame is there. At looks at nothing past that word, and Problem relies on the fields At
 * filled in.
 */
#include "FrameScan.h"

#include <cstdio>

#include "k7Network/k7NetworkPacket.h"

namespace k7frame {

FrameScan FrameScan::At(const char* data, size_t count) {
    // The zero frame size marks an incomplete size word; Problem tests for it to choose its
    // message.
    if (count < 2)
        return {kShort, 0, 0};
    auto* bytes = reinterpret_cast<const uint8_t*>(data);
    uint16_t word = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    int size = k7NetworkPacket::FrameSizeOf(data);
    // Tested before the available count, so an oversized frame is refused at once instead of being
    // waited for as a short one.
    if (size > k7NetworkPacket::kBufferSize)
        return {kOverLong, size, word};
    return {count < static_cast<size_t>(size) ? kShort : kWhole, size, word};
}

std::string FrameScan::Problem(uint64_t offset, size_t available) const {
    char text[200];
    unsigned long long at = offset;
    if (kind == kOverLong)
        std::snprintf(text, sizeof(text),
                      "over-long frame at byte %llu: size word 0x%04x announces %d data bytes, at most %d fit a frame",
                      at, sizeWord, frameSize - k7NetworkPacket::kHeaderSize, k7NetworkPacket::kMaxDataSize);
    else if (frameSize == 0)
        std::snprintf(text, sizeof(text), "cut frame at byte %llu: %zu byte left, a size word takes 2", at, available);
    else
        std::snprintf(text, sizeof(text),
                      "cut frame at byte %llu: size word 0x%04x announces a %d-byte frame, only %zu bytes follow", at,
                      sizeWord, frameSize, available);
    return text;
}

}  // namespace k7frame
