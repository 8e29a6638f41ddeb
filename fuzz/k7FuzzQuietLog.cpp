// Linked into every fuzz program: the library's log lines are dropped (millions of inputs would
// flood standard error) unless K7_FUZZ_VERBOSE is set in the environment, to read a finding.
#include <cstdlib>

#include "k7Base/k7Error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::getenv("K7_FUZZ_VERBOSE"))
        k7Error::SetSink([](K7LOG_TYPE, const char*, int, const char*, const char*) {});
    return 0;
}
