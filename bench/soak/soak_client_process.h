// The client process of the soak (soak --role clients): the mix of clients over a few threads,
// each thread an epoll loop over its plain-socket clients plus one thread polling the
// k7NetworkClientSocket clients, and a thread that floods connects. At the end of the run the
// well-behaved clients say goodbye and wait for the reply and the close; then the process writes
// its tally to standard output (soak_tally.h) and exits 0, or 1 when it could not finish.
#pragma once
#include "soak_options.h"

namespace soak {

int RunClientProcess(const SoakOptions& options);

}  // namespace soak
