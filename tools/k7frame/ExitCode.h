// Exit statuses of k7frame, the same for every command, so that a script can tell what happened.
#pragma once

namespace k7frame {

enum ExitCode {
    kExitOk = 0,          // done: every frame whole, and send got the frames it expected
    kExitConnection = 1,  // cannot connect or listen, a write failed, or the peer closed too early
    kExitUsage = 2,       // a bad option or value, an unreadable input, data longer than a frame holds
    kExitTimeout = 3,     // fewer frames than expected came back before the deadline
    kExitFraming = 4,     // a cut or over-long frame, in the input or from the peer
};

// The paragraph every --help ends with.
inline const char* ExitCodeHelp() {
    return "exit status:\n"
           "  0  done: every frame was whole (send: the expected frames came back)\n"
           "  1  connection: cannot connect or listen, a write failed, the peer closed too early\n"
           "  2  usage: a bad option or value, an unreadable input, data over 8908 bytes\n"
           "  3  timeout: fewer frames than expected came back in time\n"
           "  4  framing: a cut or over-long frame in the input or from the peer\n";
}

}  // namespace k7frame
