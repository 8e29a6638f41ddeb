// The host process of the soak: the server, the client process, the watch over both, and the
// report at the end. Returns the exit status (0: every check passed).
#pragma once
#include "soak_options.h"

namespace soak {

int RunHostProcess(const SoakOptions& options);

}  // namespace soak
