/*
 * Turns a file, standard input or hex text into a byte string and walks it frame by frame from the
 * front. Parse fills the members that Execute later reads, so it must succeed first. Each step
 * asks FrameScan where the next frame ends and hands whole ones to FramePrinter. The first frame
 * that is not whole ends the walk, since without its end there is no way to tell where another
 * begins.
 */
#include "DecodeCommand.h"

#include <cstdio>
#include <cstring>

#include "Arguments.h"
#include "ExitCode.h"
#include "FramePrinter.h"
#include "FrameScan.h"
#include "Values.h"

namespace k7frame {

namespace {

const char* const kSummary =
    "Reads the bytes of FILE (default or \"-\": standard input) as a stream of frames and prints\n"
    "each one: size word, scramble flag, protocol and a hex/ASCII dump of the data. A stream that\n"
    "ends inside a frame, or a size word announcing more than 8908 data bytes, is reported with\n"
    "its byte position (status 4); the frames before it are printed.\n";

}  // namespace

int DecodeCommand::Parse(int argc, char** argv, int first) {
    Arguments args("decode", kSummary);
    args.Line().Positional(
        "FILE", [this](const char* value, std::string*) { m_Path = value; return true; },
        "the bytes to read; \"-\": standard input", true).Default("-");
    args.Line().Flag("hex", &m_bHex, "the input is hex text (\"04 00 07 00 01 00 00 00\"), not raw bytes");
    args.Common(&m_Key, &m_bDump, "show scrambled frames descrambled with KEY (32-bit)");
    return args.Parse(argc, argv, first);
}

int DecodeCommand::Execute() {
    std::string input;
    int error = 0;
    if (!ReadWholeFile(m_Path, &input, &error)) {
        std::fprintf(stderr, "k7frame decode: cannot read %s: %s\n", m_Path.c_str(), std::strerror(error));
        return kExitUsage;
    }
    std::string bytes = input;
    // The raw text stays in input while the parsed bytes replace bytes, so positions reported
    // later count decoded bytes, not characters of the hex text.
    if (m_bHex && !ParseHexBytes(input, &bytes)) {
        std::fprintf(stderr, "k7frame decode: the input is not hex pairs\n");
        return kExitUsage;
    }
    FramePrinter printer(stdout, m_Key, m_bDump);
    size_t position = 0;
    int frames = 0;
    while (position < bytes.size()) {
        FrameScan scan = FrameScan::At(bytes.data() + position, bytes.size() - position);
        if (scan.kind != FrameScan::kWhole) {
            // Pushes out the frames printed so far, so that they come before the error when both
            // streams go to one place.
            std::fflush(stdout);
            std::fprintf(stderr, "k7frame decode: %s\n", scan.Problem(position, bytes.size() - position).c_str());
            return kExitFraming;
        }
        printer.Print("frame " + std::to_string(++frames), position, bytes.data() + position, scan.frameSize);
        // A whole scan has frameSize no larger than the bytes left, so position never passes the
        // end and the subtraction above cannot wrap.
        position += static_cast<size_t>(scan.frameSize);
    }
    std::printf("%d frames, %zu bytes\n", frames, bytes.size());
    return kExitOk;
}

}  // namespace k7frame
