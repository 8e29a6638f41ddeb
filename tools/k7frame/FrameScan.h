// Where the next frame of a byte stream ends, told by its size word alone, and the words for a
// frame that cannot be taken (cut short, or announcing more than a frame holds).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace k7frame {

struct FrameScan {
    enum Kind {
        kWhole,     // frameSize bytes form one frame
        kShort,     // the bytes end inside the frame (or inside its size word)
        kOverLong,  // the size word announces more than 8908 data bytes: the stream is not framed
    };
    Kind kind;
    int frameSize;      // header included; 0 while the size word is incomplete
    uint16_t sizeWord;  // as it stands on the wire (scramble flag included)

    // Looks at the frame that starts at data, with count bytes available.
    static FrameScan At(const char* data, size_t count);

    // "cut frame at byte 17: ..." / "over-long frame at byte 17: ..." for a frame that is not whole;
    // offset is where the frame starts in the stream, available the bytes from there on.
    std::string Problem(uint64_t offset, size_t available) const;
};

}  // namespace k7frame
