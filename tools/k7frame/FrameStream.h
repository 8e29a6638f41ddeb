// The frames of a byte stream that comes in pieces (the payload of WebSocket messages: a frame
// may span messages, a message may hold several): prints each whole frame as "received frame N"
// once its last byte came, and tells what is wrong with the bytes left (a cut frame) or with an
// over-long size word, after which nothing more is taken.
//
// Used on one thread; the printer is borrowed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "FramePrinter.h"

namespace k7frame {

class FrameStream {
public:
    explicit FrameStream(const FramePrinter& printer);

    // Takes count more bytes of the stream.
    void Add(const char* data, size_t count);

    int Frames() const { return m_nFrames; }
    // True once a size word announced more than a frame holds: nothing more is taken.
    bool OverLong() const { return m_bOverLong; }
    // Empty, or what is wrong with the stream as it stands ("over-long frame at byte 9: ...", or
    // when the stream ends here, "cut frame at byte 9: ...").
    std::string Problem() const;

private:
    const FramePrinter& m_Printer;
    std::string m_Held;      // bytes of the frame not yet whole
    uint64_t m_nOffset = 0;  // stream bytes of the frames printed
    int m_nFrames = 0;
    bool m_bOverLong = false;
};

}  // namespace k7frame
