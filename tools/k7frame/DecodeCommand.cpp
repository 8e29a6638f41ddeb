#include "DecodeCommand.h"

#include <cstdio>

#include "Arguments.h"
#include "ExitCode.h"
#include "FramePrinter.h"
#include "FrameScan.h"
#include "Values.h"

namespace k7frame {

namespace {

const char* const kHelp =
    "usage: k7frame decode [FILE] [--hex] [--scramble KEY] [--no-dump]\n"
    "\n"
    "Reads the bytes of FILE (default or \"-\": standard input) as a stream of frames and prints\n"
    "each one: size word, scramble flag, protocol and a hex/ASCII dump of the data. A stream that\n"
    "ends inside a frame, or a size word announcing more than 8908 data bytes, is reported with\n"
    "its byte position (status 4); the frames before it are printed.\n"
    "\n"
    "  --hex           the input is hex text (\"04 00 07 00 01 00 00 00\"), not raw bytes\n"
    "  --scramble KEY  show scrambled frames descrambled with KEY (32-bit)\n"
    "  --no-dump       frame lines only, no data dump\n"
    "\n";

}  // namespace

int DecodeCommand::Parse(int argc, char** argv, int first) {
    Arguments args("decode", kHelp, argc, argv, first);
    bool pathGiven = false;
    while (std::optional<std::string> next = args.NextOwn(&m_Key, &m_bDump)) {
        const std::string& option = *next;
        if (option == "--hex") {
            m_bHex = true;
        } else if (option.size() > 1 && option[0] == '-') {
            return args.Fail("unknown option " + option);
        } else if (pathGiven) {
            return args.Fail("takes one FILE");
        } else {
            m_Path = option;
            pathGiven = true;
        }
    }
    if (args.Failed())
        return kExitUsage;
    return kExitOk;
}

int DecodeCommand::Execute() {
    std::string input;
    if (!ReadWholeFile(m_Path, &input)) {
        std::fprintf(stderr, "k7frame decode: cannot read %s\n", m_Path.c_str());
        return kExitUsage;
    }
    std::string bytes = input;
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
            std::fflush(stdout);
            std::fprintf(stderr, "k7frame decode: %s\n", scan.Problem(position, bytes.size() - position).c_str());
            return kExitFraming;
        }
        printer.Print("frame " + std::to_string(++frames), position, bytes.data() + position, scan.frameSize);
        position += static_cast<size_t>(scan.frameSize);
    }
    std::printf("%d frames, %zu bytes\n", frames, bytes.size());
    return kExitOk;
}

}  // namespace k7frame
