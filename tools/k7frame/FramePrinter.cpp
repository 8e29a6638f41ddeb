/*
 * Formats one frame as a header line and, if asked, a hex dump. Print works on a packet copied
 * from the caller's bytes and, for a scrambled frame with a key, descrambles that copy before
 * reading the protocol and data from it. Dump then shows whatever state the copy is in.
 */
#include "FramePrinter.h"

#include <cctype>

#include "k7Network/k7NetworkPacket.h"

namespace k7frame {

FramePrinter::FramePrinter(FILE* out, std::optional<uint32_t> key, bool dump)
    : m_pOut(out), m_Key(key), m_bDump(dump) {}

void FramePrinter::Print(const std::string& label, uint64_t offset, const char* frame, int size) const {
    k7NetworkPacket packet;
    packet.CopyToBuffer(frame, size, 0);
    auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    // Built from the untouched input, low byte first, so the line shows the word as it was sent
    // even after descrambling: bytes 04 01 give 0x0104.
    unsigned sizeWord = bytes[0] | bytes[1] << 8;
    bool scrambled = (sizeWord & k7NetworkPacket::kScrambledFlag) != 0;
    std::string protocol;
    if (!scrambled) {
        protocol = std::to_string(packet.GetProtocolID());
    } else if (m_Key && packet.Decript(*m_Key)) {
        char key[16];
        std::snprintf(key, sizeof(key), "0x%08x", *m_Key);
        protocol = std::to_string(packet.GetProtocolID()) + " (descrambled with key " + key + ")";
    } else {
        protocol = std::to_string(packet.GetProtocolID()) + " as sent (still scrambled: no --scramble key)";
    }
    std::fprintf(m_pOut, "%s at byte %llu: size word 0x%04x (data length %d, frame length %d, %s), protocol %s\n",
                 label.c_str(), static_cast<unsigned long long>(offset), sizeWord, packet.GetDataFieldSize(), size,
                 scrambled ? "scrambled" : "plain", protocol.c_str());
    if (m_bDump)
        Dump(packet.GetFieldBuffer(), packet.GetDataFieldSize());
}

// 16 bytes a line: offset in the data field, the bytes in hex, the printable ones as text.
void FramePrinter::Dump(const char* data, int size) const {
    for (int line = 0; line < size; line += 16) {
        // Each byte takes three characters, and the terminator of the sixteenth lands on index 48,
        // the last of the 49.
        char hex[16 * 3 + 1] = {};
        char text[17] = {};
        for (int i = 0; i < 16; ++i) {
            if (line + i < size) {
                unsigned char c = static_cast<unsigned char>(data[line + i]);
                std::snprintf(hex + 3 * i, 4, "%02x ", c);
                text[i] = std::isprint(c) ? static_cast<char>(c) : '.';
            } else {
                // Blank cells keep the text column aligned on a short last line: 20 bytes give a
                // full line and one with 4 bytes and 12 blanks.
                std::snprintf(hex + 3 * i, 4, "   ");
            }
        }
        std::fprintf(m_pOut, "    %04x  %s %s\n", line, hex, text);
    }
}

}  // namespace k7frame
