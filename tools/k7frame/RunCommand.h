// Runs one k7frame command: its arguments first, then the work. A usage problem ends it with the
// usage status before anything is connected or read.
#pragma once
#include "ExitCode.h"

namespace k7frame {

template <typename Command>
int RunCommand(int argc, char** argv, int first) {
    Command command;
    int parsed = command.Parse(argc, argv, first);
    return parsed != kExitOk ? parsed : command.Execute();
}

}  // namespace k7frame
