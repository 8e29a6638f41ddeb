#include "k7Base/k7Error.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "k7Base/k7String.h"

namespace {

struct Env {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    K7LOG_TYPE type = K7LOG_REPORT;
    k7LogKind kind = K7LOG_KIND_WARNING;
};
thread_local Env t_Env;

k7LogKind KindOf(K7LOG_TYPE type) { return type == K7LOG_REPORT ? K7LOG_KIND_WARNING : K7LOG_KIND_ERROR; }

const char* TypeName(K7LOG_TYPE type) {
    switch (type) {
        case K7LOG_ASSERT: return "assert";
        case K7LOG_REPORT: return "report";
        default: return "error";
    }
}

void StderrSink(void*, const k7LogRecord* record) {
    char line[4096];
    k7Error::FormatRecord(record, line, sizeof(line) - 1);
    size_t used = std::strlen(line);
    line[used] = '\n';
    std::fwrite(line, 1, used + 1, stderr);  // one write: lines of several threads never mix
}

// Where lines go. A line being delivered holds its route (inFlight); replacing the route waits
// until the lines that other threads are delivering through it have arrived, then frees it.
struct Route {
    k7LogRecordSink sink = nullptr;
    void* context = nullptr;
    k7LogSink older = nullptr;  // set instead of sink by SetSink
    int inFlight = 0;
    bool retired = false;       // replaced while its replacer was inside it: the last one out frees it
};

Route g_DefaultRoute{&StderrSink};
std::mutex g_RouteMutex;
// Never destroyed: a thread that outlives main (the lingering close's) may log while the process
// exits.
std::condition_variable& g_RouteDrained = *new std::condition_variable;
Route* g_Route = &g_DefaultRoute;

// The routes this thread is delivering through, outermost first. A sink that logs goes one level
// deeper; beyond the last level its lines are dropped instead of recursing for ever.
constexpr int kMaxDepth = 4;
thread_local Route* t_Inside[kMaxDepth];
thread_local int t_nDepth = 0;

void FreeRoute(Route* route) {
    if (route != &g_DefaultRoute)
        delete route;
}

void Deliver(const k7LogRecord& record) {
    if (t_nDepth == kMaxDepth)
        return;
    Route* route;
    {
        std::lock_guard<std::mutex> lock(g_RouteMutex);
        route = g_Route;
        ++route->inFlight;
    }
    t_Inside[t_nDepth++] = route;
    if (route->older)
        route->older(record.type, record.file, record.line, record.function, record.message);
    else
        route->sink(route->context, &record);
    --t_nDepth;
    bool release;
    {
        std::lock_guard<std::mutex> lock(g_RouteMutex);
        release = --route->inFlight == 0 && route->retired;
    }
    g_RouteDrained.notify_all();
    if (release)
        FreeRoute(route);
}

// Installs next (null: the default) and returns a copy of the route it replaced.
Route Install(Route* next) {
    std::unique_lock<std::mutex> lock(g_RouteMutex);
    Route* old = g_Route;
    g_Route = next ? next : &g_DefaultRoute;
    int own = 0;
    for (int i = 0; i < t_nDepth; ++i)
        own += t_Inside[i] == old;
    g_RouteDrained.wait(lock, [&] { return old->inFlight == own; });
    Route previous = *old;
    if (own == 0) {
        lock.unlock();
        FreeRoute(old);
    } else {
        old->retired = old != &g_DefaultRoute;
    }
    return previous;
}

int64_t NowUtcNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void k7Error::SetEnv(const char* file, int line, const char* function, K7LOG_TYPE type) {
    SetEnv(file, line, function, type, KindOf(type));
}

void k7Error::SetEnv(const char* file, int line, const char* function, K7LOG_TYPE type, k7LogKind kind) {
    t_Env = Env{file, line, function, type, kind};
}

void k7Error::Log(const char* format, ...) {
    char message[kMaxMessage + 1];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (length > static_cast<int>(kMaxMessage))
        message[k7String::Utf8CutLength(message, kMaxMessage)] = 0;
    char thread[16] = "";
    pthread_getname_np(pthread_self(), thread, sizeof(thread));
    const Env& env = t_Env;
    k7LogRecord record{env.kind, env.type,  env.file, env.line, env.function ? env.function : "",
                       message,  NowUtcNs(), thread};
    Deliver(record);
}

void k7Error::SetRecordSink(k7LogRecordSink sink, void* context, k7LogRecordSink* previous, void** previousContext) {
    Route previousRoute = Install(sink ? new Route{sink, context} : nullptr);
    if (previous)
        *previous = previousRoute.sink;
    if (previousContext)
        *previousContext = previousRoute.context;
}

k7LogSink k7Error::SetSink(k7LogSink sink) {
    Route* next = nullptr;
    if (sink) {
        next = new Route;
        next->older = sink;
    }
    return Install(next).older;
}

int k7Error::FormatRecord(const k7LogRecord* record, char* buffer, std::size_t size) {
    time_t seconds = static_cast<time_t>(record->utcNs / 1000000000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[96];  // room for any int the compiler may assume
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(record->utcNs % 1000000000 / 1000));
    const char* function = record->function ? record->function : "";
    int length;
    if (record->file)
        length = std::snprintf(buffer, size, "%s [%s] k7 %s: %s (%s:%d %s)", stamp, record->thread,
                               TypeName(record->type), record->message, record->file, record->line, function);
    else
        length = std::snprintf(buffer, size, "%s [%s] k7 %s: %s", stamp, record->thread, TypeName(record->type),
                               record->message);
    if (size > 0 && length >= static_cast<int>(size))
        buffer[k7String::Utf8CutLength(buffer, size - 1)] = 0;
    return length;
}
