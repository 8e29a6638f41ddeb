// k7_load: load generator for the framed echo protocol. Opens many loopback connections, keeps
// `pipeline` frames in flight on each, checks every echoed byte and prints messages per second,
// MB/s, latency percentiles and errors, then one machine-readable RESULT line. A READY line
// marks the moment every connection is open and the warm-up begins.
// Exit status: 0 when every echo matched and some were measured, 1 otherwise, 2 for bad usage.
#include <cstdio>
#include <string>

#include "k7CommandLine.h"
#include "load/load_driver.h"

namespace {

void PrintReport(const LoadOptions& o, const LoadStats& s) {
    double perSecond = static_cast<double>(s.messages) / o.seconds;
    double megabytes = static_cast<double>(s.bytes) / o.seconds / 1e6;
    auto us = [&](double q) { return static_cast<double>(s.latency.Quantile(q)) / 1000.0; };
    double maxUs = static_cast<double>(s.latency.Max()) / 1000.0;
    std::printf("k7_load: client %s, %d connections, %d-byte frames, pipeline %d, %.1f s after %.1f s warm-up\n",
                o.client.c_str(), o.connections, o.frameSize, o.pipeline, o.seconds, o.warmup);
    std::printf("  messages/s  %.0f\n", perSecond);
    std::printf("  MB/s        %.2f (echoed bytes received)\n", megabytes);
    std::printf("  latency us  p50 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", us(0.50), us(0.99), us(0.999), maxUs);
    std::printf("  errors      %llu (connections given up: %llu)\n",
                static_cast<unsigned long long>(s.errors), static_cast<unsigned long long>(s.closedStreams));
    for (const auto& e : s.errorSamples) std::printf("  error: %s\n", e.c_str());
    std::printf("RESULT client=%s connections=%d size=%d pipeline=%d seconds=%.1f msgs=%llu msgs_per_sec=%.0f "
                "mb_per_sec=%.2f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f errors=%llu\n",
                o.client.c_str(), o.connections, o.frameSize, o.pipeline, o.seconds,
                static_cast<unsigned long long>(s.messages), perSecond, megabytes, us(0.50), us(0.99),
                us(0.999), maxUs, static_cast<unsigned long long>(s.errors));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    std::string error;
    k7cli::CommandLine commandLine("k7_load", LoadSummary(), LoadExitStatus());
    DeclareLoadOptions(commandLine, options);
    commandLine.ParseOrExit(argc, argv);
    if (!CheckLoadOptions(options, error))
        return commandLine.Refuse(error);
    auto driver = options.client == "k7" ? MakeK7Driver(options) : MakeRawDriver(options);
    if (!driver)
        return commandLine.Refuse("--client " + options.client + " is not available in this build");
    if (!driver->Connect(error)) {
        std::fprintf(stderr, "k7_load: %s\n", error.c_str());
        return 1;
    }
    // Scripts that measure the server over the window start their clock at this line.
    std::printf("READY connections=%d warmup=%.1f seconds=%.1f\n", options.connections, options.warmup, options.seconds);
    std::fflush(stdout);
    auto start = LoadClock::now();
    LoadWindow window;
    window.measureFrom = start + std::chrono::duration_cast<LoadClock::duration>(std::chrono::duration<double>(options.warmup));
    window.end = window.measureFrom + std::chrono::duration_cast<LoadClock::duration>(std::chrono::duration<double>(options.seconds));
    LoadStats stats = driver->Run(window);
    PrintReport(options, stats);
    return stats.errors == 0 && stats.messages > 0 ? 0 : 1;
}
