// Prints frames for people: one line with the size word, its flag and the protocol, then a
// hex/ASCII dump of the data. A scrambled frame is shown descrambled when a key was given, as it
// travelled otherwise.
//
// Writes to one FILE; the caller serialises calls from several threads.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace k7frame {

class FramePrinter {
public:
    FramePrinter(FILE* out, std::optional<uint32_t> key, bool dump);

    // frame points at a whole frame of size bytes (FrameScan said kWhole); label starts the line
    // ("frame 3", "connection 2 frame 3"), offset is where the frame starts in its stream.
    void Print(const std::string& label, uint64_t offset, const char* frame, int size) const;

private:
    void Dump(const char* data, int size) const;

    FILE* m_pOut;
    std::optional<uint32_t> m_Key;
    bool m_bDump;
};

}  // namespace k7frame
