#include "FrameStream.h"

#include "FrameScan.h"

namespace k7frame {

FrameStream::FrameStream(const FramePrinter& printer) : m_Printer(printer) {}

void FrameStream::Add(const char* data, size_t count) {
    if (m_bOverLong)
        return;
    m_Held.append(data, count);
    size_t position = 0;
    for (;;) {
        FrameScan scan = FrameScan::At(m_Held.data() + position, m_Held.size() - position);
        m_bOverLong = scan.kind == FrameScan::kOverLong;
        if (scan.kind != FrameScan::kWhole)
            break;
        ++m_nFrames;
        m_Printer.Print("received frame " + std::to_string(m_nFrames), m_nOffset, m_Held.data() + position,
                        scan.frameSize);
        m_nOffset += static_cast<uint64_t>(scan.frameSize);
        position += static_cast<size_t>(scan.frameSize);
    }
    m_Held.erase(0, position);
}

std::string FrameStream::Problem() const {
    if (m_Held.empty())
        return "";
    return FrameScan::At(m_Held.data(), m_Held.size()).Problem(m_nOffset, m_Held.size());
}

}  // namespace k7frame
