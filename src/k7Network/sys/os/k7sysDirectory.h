// Local directory calls: the process's current directory and directory creation.
//
// The current directory is the process's own (chdir/getcwd): shared by every thread. Paths are
// passed to the system as given ("/" separators). Failures set the thread's last error
// (ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, ...).
#pragma once
#include "sys/os/k7sysTypes.h"

namespace k7sys {

struct SECURITY_ATTRIBUTES;  // accepted and ignored

// Copies the current directory into buffer (length characters with the terminator) and returns
// its length without the terminator. When it does not fit, nothing is written and the result is
// the size needed, terminator included. 0 on failure.
DWORD GetCurrentDirectoryA(DWORD length, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);
// Creates one directory (its parent must exist); relative paths start at the current directory.
BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* attributes);

}  // namespace k7sys
