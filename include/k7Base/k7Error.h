// k7Error: the engine's log. SetEnv records where a line comes from (per thread), Log formats the
// line and hands it to the sink. The default sink writes to standard error; a host or a test may
// replace it (the sink may be called from any thread, never under a library lock it could need).
#pragma once
#include "k7Export.h"
#include "k7Types.h"

// What a sink receives: the kind, the source position set by SetEnv (file may be null), and the
// formatted message.
typedef void (*k7LogSink)(K7LOG_TYPE type, const char* file, int line, const char* function,
                          const char* message);

class K7BASE_API k7Error {
public:
    // Records the source position and kind of the calling thread's next Log line.
    static void SetEnv(const char* file, int line, const char* function, K7LOG_TYPE type);
    // Formats a line (printf style) and hands it to the sink with what SetEnv recorded on this
    // thread.
    static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Installs a sink (null restores the default); returns the previous one.
    static k7LogSink SetSink(k7LogSink sink);
};

// Logs "Asserted : <expression>" when the expression is false; execution goes on.
#define K7_ASSERT(expr)                                                      \
    do {                                                                     \
        if (!(expr)) {                                                       \
            k7Error::SetEnv(nullptr, __LINE__, __func__, K7LOG_ASSERT);      \
            k7Error::Log("Asserted : %s", #expr);                            \
        }                                                                    \
    } while (0)
