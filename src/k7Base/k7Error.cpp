#include "k7Base/k7Error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
struct Env {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    K7LOG_TYPE type = K7LOG_REPORT;
};
thread_local Env t_Env;

const char* TypeName(K7LOG_TYPE type) {
    switch (type) {
        case K7LOG_ASSERT: return "assert";
        case K7LOG_REPORT: return "report";
        default: return "error";
    }
}

void StderrSink(K7LOG_TYPE type, const char* file, int line, const char* function, const char* message) {
    if (file)
        std::fprintf(stderr, "k7 %s: %s (%s:%d %s)\n", TypeName(type), message, file, line,
                     function ? function : "");
    else
        std::fprintf(stderr, "k7 %s: %s\n", TypeName(type), message);
}

std::atomic<k7LogSink> g_Sink{&StderrSink};
}  // namespace

void k7Error::SetEnv(const char* file, int line, const char* function, K7LOG_TYPE type) {
    t_Env = Env{file, line, function, type};
}

void k7Error::Log(const char* format, ...) {
    char message[2048];  // longer lines are cut
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    g_Sink.load(std::memory_order_acquire)(t_Env.type, t_Env.file, t_Env.line, t_Env.function, message);
}

k7LogSink k7Error::SetSink(k7LogSink sink) {
    return g_Sink.exchange(sink ? sink : &StderrSink, std::memory_order_acq_rel);
}
