// `k7frame decode [FILE]`: reads a byte stream (a capture of one direction, a file a tool
// wrote, standard input) and prints the frames in it; a cut or over-long frame ends the run with
// its position and why.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace k7frame {

class DecodeCommand {
public:
    // argv[first] is the first argument after "decode". Parse gives kExitOk or the usage status;
    // Execute, after a good Parse, the exit status of the run.
    int Parse(int argc, char** argv, int first);
    int Execute();

private:

    std::string m_Path = "-";
    bool m_bHex = false;
    std::optional<uint32_t> m_Key;
    bool m_bDump = true;
};

}  // namespace k7frame
