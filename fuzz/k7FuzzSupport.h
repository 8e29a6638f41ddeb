// What the fuzz programs share: a property check that stops the run as a finding, the library's
// framing cut out of a byte stream as a reference, and a chunker for fuzz-chosen read and write
// splits. Header only; each fuzz program is single-threaded unless it says otherwise.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace k7fuzz {

// Aborts with the violated property: libFuzzer keeps the input as a crash reproducer.
// K7_FUZZ_SUPPRESS (properties separated by "|") names known, still open findings that a long
// run should step over to look for others: such a violation is reported once and the input goes
// on. Unset (as in the test command), every violation is a finding.
inline void Check(bool holds, const char* property) {
    if (holds)
        return;
    static const std::string suppressed = std::getenv("K7_FUZZ_SUPPRESS") ? std::getenv("K7_FUZZ_SUPPRESS") : "";
    if (!suppressed.empty() && ("|" + suppressed + "|").find("|" + std::string(property) + "|") != std::string::npos) {
        static std::vector<std::string> reported;
        if (std::find(reported.begin(), reported.end(), property) == reported.end()) {
            reported.push_back(property);
            std::fprintf(stderr, "k7fuzz: known finding stepped over: %s\n", property);
        }
        return;
    }
    std::fprintf(stderr, "k7fuzz: property violated: %s\n", property);
    std::abort();
}

// Frame length announced by the size word at p (bits 0-14 the data length, bit 15 the scramble
// flag; little-endian), header included.
inline int FrameLength(const char* p) {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return ((b[0] | (b[1] << 8)) & 0x7FFF) + 4;
}

// The whole frames at the front of a stream, cut by their size words, stopping at the
// incomplete tail or at the first frame longer than maxFrame (then refused is set). A reader
// looks at a size word once header bytes of the frame are in.
struct FrameCut {
    std::vector<std::string> frames;
    bool refused = false;
};

inline FrameCut CutFrames(const std::string& stream, int maxFrame, size_t header) {
    FrameCut cut;
    size_t position = 0;
    while (stream.size() - position >= header) {
        int length = FrameLength(stream.data() + position);
        if (length > maxFrame) {
            cut.refused = true;
            break;
        }
        if (stream.size() - position < static_cast<size_t>(length))
            break;
        cut.frames.push_back(stream.substr(position, static_cast<size_t>(length)));
        position += static_cast<size_t>(length);
    }
    return cut;
}

// Splits the payload into chunks whose lengths come from the end of the fuzz input (see
// FuzzedDataProvider: integers are taken from the back, bytes from the front). A length of 0,
// or running out of length bytes, takes all the rest at once.
class Chunker {
public:
    Chunker(FuzzedDataProvider& input, int maxChunk) : m_Input(input), m_nMax(maxChunk) {}
    // The next chunk; empty once the input is used up.
    std::string Next() {
        size_t left = m_Input.remaining_bytes();
        if (left == 0)
            return {};
        int length = m_Input.ConsumeIntegralInRange<int>(0, m_nMax);
        if (length == 0)
            return m_Input.ConsumeRemainingBytesAsString();
        return m_Input.ConsumeBytesAsString(static_cast<size_t>(length));
    }
    // Whether the reader looks after this chunk (a byte from the end: even, or none left, says
    // yes), so that several chunks, or a chunk and the close, can wait for it together.
    bool ReaderLooks() { return (m_Input.ConsumeIntegral<uint8_t>() & 1) == 0; }

private:
    FuzzedDataProvider& m_Input;
    int m_nMax;
};

}  // namespace k7fuzz
