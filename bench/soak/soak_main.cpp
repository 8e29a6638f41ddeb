// bench/soak: the soak-and-fault tool (see --help). The same program is the host process and,
// started by it with --role clients, the client process.
#include <cstdio>

#include "soak_client_process.h"
#include "soak_host_process.h"
#include "soak_options.h"

int main(int argc, char** argv) {
    soak::SoakOptions options;
    bool help = false;
    std::string error;
    if (!soak::ParseOptions(argc, argv, options, help, error)) {
        std::fprintf(stderr, "soak: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (help) {
        soak::PrintHelp();
        return 0;
    }
    if (options.role == "clients")
        return soak::RunClientProcess(options);
    return soak::RunHostProcess(options);
}
