/*
 * Keeps one pair of error codes per thread, so threads do not overwrite each other's, and logs it
 * with a message and the caller's source position.
 */
#include "k7Base/k7Net.h"

#include <cstring>

#include "k7Base/k7Error.h"

namespace {
thread_local int t_nLastError = 0;
thread_local int t_nLastSystemError = 0;
}  // namespace

void k7Net::SetLastError(int code, int systemErrno) {
    t_nLastError = code;
    t_nLastSystemError = systemErrno;
}

int k7Net::GetLastError() { return t_nLastError; }

int k7Net::GetLastSystemError() { return t_nLastSystemError; }

void k7Net::GetError(const char* text, const char* file, int line, const char* function) {
    char systemText[256];
    const char* reason = "no system error";
    // Uses the returned pointer, since the GNU strerror_r may leave systemText unfilled.
    if (t_nLastSystemError != 0)
        reason = strerror_r(t_nLastSystemError, systemText, sizeof(systemText));
    k7Error::SetEnv(file, line, function, K7LOG_ERROR);
    k7Error::Log("%s: %s (error %d)", text ? text : "", reason, t_nLastError);
}
