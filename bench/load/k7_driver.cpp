// Driver on the library's packet client socket: not built yet (the client socket class is
// still a declaration). main reports that --client k7 is unavailable.
#include "load_driver.h"

std::unique_ptr<LoadDriver> MakeK7Driver(const LoadOptions&) { return nullptr; }
