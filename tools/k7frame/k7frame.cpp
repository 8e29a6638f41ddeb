// k7frame: frames of the k7 wire format by hand. `send` pokes a server, `listen` shows what a
// client sends, `decode` reads frames out of raw bytes. `k7frame COMMAND --help` for each.
#include <cstdio>
#include <cstring>

#include "DecodeCommand.h"
#include "ExitCode.h"
#include "ListenCommand.h"
#include "RunCommand.h"
#include "SendCommand.h"

namespace {

const char* const kHelp =
    "usage: k7frame send HOST PORT --protocol N (--hex BYTES | --text TEXT | --file PATH)... [options]\n"
    "       k7frame listen PORT [--echo] [options]\n"
    "       k7frame decode [FILE] [options]\n"
    "\n"
    "A frame is a little-endian size word (bits 0-14: data length 0-8908; bit 15: scrambled), a\n"
    "16-bit protocol identifier and the data. `k7frame COMMAND --help` describes each command.\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "";
    if (!std::strcmp(command, "send"))
        return k7frame::RunCommand<k7frame::SendCommand>(argc, argv, 2);
    if (!std::strcmp(command, "listen"))
        return k7frame::RunCommand<k7frame::ListenCommand>(argc, argv, 2);
    if (!std::strcmp(command, "decode"))
        return k7frame::RunCommand<k7frame::DecodeCommand>(argc, argv, 2);
    bool help = !std::strcmp(command, "--help") || !std::strcmp(command, "-h") || !std::strcmp(command, "help");
    std::fprintf(help ? stdout : stderr, "%s%s", kHelp, k7frame::ExitCodeHelp());
    return help ? k7frame::kExitOk : k7frame::kExitUsage;
}
