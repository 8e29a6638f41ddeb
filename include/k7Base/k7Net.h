// k7Net: the last socket error of the calling thread and the log line of a failed socket call.
// The platform layer records every failure here as the platform code (e.g. 10054) together with
// the system's errno, so that a log line can carry the system's own text.
#pragma once
#include "k7Export.h"

class K7BASE_API k7Net {
public:
    // Records the calling thread's last error: the platform code and the errno behind it (0 for
    // none).
    static void SetLastError(int code, int systemErrno);
    // The calling thread's last platform error code (e.g. 10061 refused, 12029 cannot connect).
    static int GetLastError();
    // The errno behind the calling thread's last error, 0 when there was none.
    static int GetLastSystemError();
    // Logs "<text>: <system text> (error <code>)" (type 2) for the calling thread's last error;
    // text is the operation's tag, possibly already formatted with its own details. The line
    // carries the caller's source position, which the compiler fills in.
    static void GetError(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                         const char* function = __builtin_FUNCTION());
};
