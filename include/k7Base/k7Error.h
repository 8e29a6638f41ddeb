// k7Error: the engine's log. SetEnv records where a line comes from (per thread), Log formats the
// line and hands it to the sink. The default sink writes one line to standard error:
//   2026-12-16T04:24:49.123Z [WorkIOCP0] k7 error: MESSAGE (FILE:LINE FUNCTION)
// (UTC time, the logging thread's name, then the line as earlier versions wrote it). A host may
// route the lines elsewhere with SetRecordSink (kind, time, thread and a context pointer of its
// own) or with the older SetSink; tests do the same.
//
// Threads: Log may be called from any thread; a sink is called on the logging thread, never under
// a library lock it could need, and may be called by several threads at once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "k7Export.h"
#include "k7Types.h"

// What a line is about, for a sink that filters or routes: an operation failed (error), the
// library went on in a reduced way (warning), or a note of what happened (information). SetEnv
// without a kind takes it from the type: assertions and errors are errors, reports warnings.
enum k7LogKind { K7LOG_KIND_ERROR = 0, K7LOG_KIND_WARNING = 1, K7LOG_KIND_INFORMATION = 2 };

// One log line as a record sink receives it. The pointers are valid during the call only.
struct k7LogRecord {
    k7LogKind kind;        // error, warning or information
    K7LOG_TYPE type;       // the type given to SetEnv
    const char* file;      // source position set by SetEnv; file may be null
    int line;              // the line in file
    const char* function;  // never null ("" when none was given)
    const char* message;   // the formatted text; a cut one ends on a whole UTF-8 character
    int64_t utcNs;         // when it was logged: nanoseconds since 1970-01-01 00:00 UTC
    const char* thread;    // the logging thread's name ("" when it has none)
};

// A record sink: called with the context it was registered with and one line.
typedef void (*k7LogRecordSink)(void* context, const k7LogRecord* record);

// The older sink: the type, the source position set by SetEnv (file may be null), and the
// formatted message.
typedef void (*k7LogSink)(K7LOG_TYPE type, const char* file, int line, const char* function,
                          const char* message);

class K7BASE_API k7Error {
public:
    // Messages longer than this many bytes are cut (at a character boundary).
    static constexpr std::size_t kMaxMessage = 2047;

    // Records the source position and type of the calling thread's next Log line; its kind follows
    // from the type (errors and assertions are errors, reports are warnings).
    static void SetEnv(const char* file, int line, const char* function, K7LOG_TYPE type);
    // The same with the line's kind given (a host's information lines).
    static void SetEnv(const char* file, int line, const char* function, K7LOG_TYPE type, k7LogKind kind);
    // Formats a line (printf style) and hands it to the sink with what SetEnv recorded on this
    // thread.
    static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Sends every line to sink with context (a null sink restores standard error). When it
    // returns, lines that other threads were handing to the previous sink have been delivered and
    // no new line reaches it, so the previous context may be freed then. The previous sink and
    // context are stored in previous and previousContext when they are not null (the default's own
    // sink when none was installed; null for a sink installed with SetSink: restore that one with
    // SetSink). A sink that calls SetRecordSink or SetSink itself does not wait for its own call.
    // A line that a sink logs goes to the sink again, up to three levels deep; deeper ones are
    // dropped.
    static void SetRecordSink(k7LogRecordSink sink, void* context, k7LogRecordSink* previous = nullptr,
                              void** previousContext = nullptr);
    // Installs an older sink (null restores the default), with SetRecordSink's guarantee; returns
    // the previous one if it was installed with SetSink, otherwise null.
    static k7LogSink SetSink(k7LogSink sink);

    // Writes record as the default sink writes it, without the line feed, into buffer (always
    // NUL-terminated when size > 0, cut at a character boundary); returns the full length, as
    // snprintf does.
    static int FormatRecord(const k7LogRecord* record, char* buffer, std::size_t size);
};

// Logs "Asserted : <expression>" when the expression is false; execution goes on.
#define K7_ASSERT(expr)                                                      \
    do {                                                                     \
        if (!(expr)) {                                                       \
            k7Error::SetEnv(nullptr, __LINE__, __func__, K7LOG_ASSERT);      \
            k7Error::Log("Asserted : %s", #expr);                            \
        }                                                                    \
    } while (0)
