// What the sessions of `k7frame listen` share with the command's own thread: the printer and
// its lock, the frame count toward --count, and whether any client broke the framing.
//
// Every member is used under m_Mutex; the sessions (worker and acceptor threads) and the
// command's thread all call in. Owned by ListenCommand, outlives the server.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "FramePrinter.h"

namespace k7frame {

class ListenBoard {
public:
    ListenBoard(const FramePrinter& printer, int frameLimit);

    // A new connection's number (1, 2, ...), announced with its peer.
    int Connected(const std::string& peer);
    // Prints one whole frame of a connection; false when --count frames were printed already.
    bool Frame(int connection, int frameIndex, uint64_t offset, const char* frame, int size);
    void Line(const std::string& text);
    void FramingError(int connection, const std::string& problem);
    // Waits up to wait for --count frames; true once they came.
    bool WaitForLimit(std::chrono::milliseconds wait);
    bool SawFramingError();

private:
    const FramePrinter& m_Printer;
    const int m_nFrameLimit;  // 0: no limit
    std::mutex m_Mutex;
    std::condition_variable m_LimitReached;
    int m_nConnections = 0;
    int m_nFrames = 0;
    bool m_bFramingError = false;
};

}  // namespace k7frame
