/*
 * Serialises console output and counters for threads that share one listener. Sessions report
 * through it, while the command's thread sleeps in WaitForLimit until the frame count reaches the
 * limit or the wait runs out.
 */
#include "ListenBoard.h"

#include <cstdio>

namespace k7frame {

ListenBoard::ListenBoard(const FramePrinter& printer, int frameLimit) : m_Printer(printer), m_nFrameLimit(frameLimit) {}

int ListenBoard::Connected(const std::string& peer) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_nConnections;
    std::printf("connection %d from %s\n", m_nConnections, peer.c_str());
    std::fflush(stdout);
    return m_nConnections;
}

bool ListenBoard::Frame(int connection, int frameIndex, uint64_t offset, const char* frame, int size) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Checked under the lock that also covers the count, so two sessions racing for the last place
    // cannot both print.
    if (m_nFrameLimit > 0 && m_nFrames >= m_nFrameLimit)
        return false;
    m_Printer.Print("connection " + std::to_string(connection) + " frame " + std::to_string(frameIndex), offset, frame,
                    size);
    std::fflush(stdout);
    // With a limit of 3, only the third frame wakes the waiter.
    if (++m_nFrames == m_nFrameLimit)
        m_LimitReached.notify_all();
    return true;
}

void ListenBoard::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void ListenBoard::FramingError(int connection, const std::string& problem) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bFramingError = true;
    std::printf("connection %d: %s\n", connection, problem.c_str());
    std::fflush(stdout);
}

bool ListenBoard::WaitForLimit(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Without a limit the predicate stays false, so the call sleeps for the whole wait and returns
    // false.
    return m_LimitReached.wait_for(lock, wait, [&] { return m_nFrameLimit > 0 && m_nFrames >= m_nFrameLimit; });
}

bool ListenBoard::SawFramingError() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bFramingError;
}

}  // namespace k7frame
