// k7Net: the last socket error of the calling thread and the log line of a failed socket call.
// The platform layer records every failure here as the platform code (e.g. 10054) together with
// the system's errno, so that a log line can carry the system's own text.
#pragma once
#include "k7Export.h"

class K7BASE_API k7Net {
public:
    static void SetLastError(int code, int systemErrno);
    static int GetLastError();
    static int GetLastSystemError();
    // Logs "<text>: <system text> (error <code>)" (type 2) for the calling thread's last error;
    // text is the operation's tag, possibly already formatted with its own details. The line
    // carries the caller's source position, which the compiler fills in.
    static void GetError(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                         const char* function = __builtin_FUNCTION());
};
