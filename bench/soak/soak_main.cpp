// bench/soak: the soak-and-fault tool (see --help). The same program is the host process and,
// started by it with --role clients, the client process.
#include "k7CommandLine.h"
#include "soak_client_process.h"
#include "soak_host_process.h"
#include "soak_options.h"

int main(int argc, char** argv) {
    soak::SoakOptions options;
    k7cli::CommandLine commandLine("soak", soak::Summary(), soak::Checks());
    soak::DeclareOptions(commandLine, options);
    commandLine.ParseOrExit(argc, argv);
    if (options.role == "clients")
        return soak::RunClientProcess(options);
    return soak::RunHostProcess(options);
}
