/*
 * Maps directory calls onto getcwd, chdir and mkdir; a failure goes through Fail, which translates
 * errno, records both codes and returns 0 for the caller to pass on.
 */
#include "sys/os/k7sysDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/os/k7sysError.h"

namespace k7sys {

namespace {
DWORD DirectoryErrorFromErrno(int err) {
    switch (err) {
        case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;
    }
}

BOOL Fail(int err) {
    SetLastErrorCode(static_cast<int>(DirectoryErrorFromErrno(err)), err);
    return 0;
}

// A null or empty path is caught before the system call and reported like ENOENT, as
// ERROR_PATH_NOT_FOUND.
bool Missing(const char* path) { return !path || !*path; }
}  // namespace

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    char current[PATH_MAX];
    if (!::getcwd(current, sizeof current))
        return Fail(errno);
    DWORD size = static_cast<DWORD>(std::strlen(current));
    // The terminator needs room too: for "/srv/app" (8 characters) a length of 8 returns 9 and
    // writes nothing, while 9 copies it and returns 8.
    if (!buffer || length <= size)
        return size + 1;
    std::memcpy(buffer, current, size + 1);
    return size;
}

BOOL SetCurrentDirectoryA(const char* path) {
    if (Missing(path))
        return Fail(ENOENT);
    return ::chdir(path) == 0 ? 1 : Fail(errno);
}

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES*) {
    if (Missing(path))
        return Fail(ENOENT);
    return ::mkdir(path, 0777) == 0 ? 1 : Fail(errno);
}

}  // namespace k7sys
