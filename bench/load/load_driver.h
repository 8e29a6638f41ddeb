// LoadDriver: one way of driving the echo server (raw sockets, or the library's client sockets).
// main connects it, runs it through the window on the calling thread (it may start threads of
// its own and joins them before returning) and reads its merged statistics.
#pragma once
#include <memory>
#include <string>

#include "load_options.h"
#include "load_stats.h"

class LoadDriver {
public:
    virtual ~LoadDriver() = default;
    // Opens every connection; false (with the reason) when one cannot be made.
    virtual bool Connect(std::string& error) = 0;
    // Sends and checks frames until window.end; returns the statistics of all connections.
    virtual LoadStats Run(const LoadWindow& window) = 0;
};

std::unique_ptr<LoadDriver> MakeRawDriver(const LoadOptions& options);
// nullptr when this build has no driver on the library's client socket.
std::unique_ptr<LoadDriver> MakeK7Driver(const LoadOptions& options);
