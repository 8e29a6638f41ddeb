/*
 * Reads and writes files through one POSIX descriptor, m_nFd, which is -1 while closed. Create and
 * Open first close what was open; reading, writing, seeking and sizing then work on the new
 * descriptor, and fail when there is none. The object owns the descriptor, so the destructor
 * closes it and a copy starts closed.
 */
#include "k7Base/k7FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

k7Stream::~k7Stream() = default;

k7FileStream::k7FileStream() : m_nFd(-1) {}

k7FileStream::k7FileStream(const k7FileStream&) : k7Stream(), m_nFd(-1) {}

// Closes this object's file and takes nothing from other, so one descriptor never has two owners.
k7FileStream& k7FileStream::operator=(const k7FileStream& other) {
    if (this != &other)
        Close();
    return *this;
}

k7FileStream::~k7FileStream() { Close(); }

int k7FileStream::Create(const char* path, int, int) {
    Close();
    m_nFd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return m_nFd >= 0 ? 1 : 0;
}

int k7FileStream::Open(const char* path, int, int) {
    Close();
    m_nFd = ::open(path, O_RDONLY | O_CLOEXEC);
    return m_nFd >= 0 ? 1 : 0;
}

uint32_t k7FileStream::Read(void* buffer, uint32_t length) {
    if (m_nFd < 0)
        return 0xFFFFFFFFu;
    ssize_t n;
    do {
        n = ::read(m_nFd, buffer, length);
    } while (n < 0 && errno == EINTR);
    // 0 means end of file; 0xFFFFFFFF is kept for failure.
    return n < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t k7FileStream::Write(const void* buffer, uint32_t length) {
    if (m_nFd < 0)
        return 0xFFFFFFFFu;
    const char* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::write(m_nFd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A failure after some bytes were written returns the count so far; 0xFFFFFFFF means that
        // nothing was written.
        if (n <= 0)
            return done ? done : 0xFFFFFFFFu;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int k7FileStream::SetPosition(int64_t offset, int origin) {
    // Any origin other than 0 and 2 counts from the current position.
    int whence = origin == 0 ? SEEK_SET : origin == 2 ? SEEK_END : SEEK_CUR;
    return m_nFd >= 0 && ::lseek(m_nFd, offset, whence) >= 0 ? 1 : 0;
}

int64_t k7FileStream::GetSize() {
    struct stat st;
    if (m_nFd < 0 || ::fstat(m_nFd, &st) != 0)
        return -1;
    return st.st_size;
}

int k7FileStream::Printf(char* scratch, int scratchSize, const char* format, ...) {
    if (scratchSize <= 0)
        return 0;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(scratch, scratchSize, format, args);
    va_end(args);
    if (n < 0)
        return 0;
    // Text that does not fit is cut, since vsnprintf keeps one byte for the terminator: 20
    // characters with a scratchSize of 16 write 15.
    uint32_t length = n < scratchSize ? n : scratchSize - 1;
    uint32_t written = Write(scratch, length);
    return written == 0xFFFFFFFFu ? 0 : static_cast<int>(written);
}

void k7FileStream::Close() {
    if (m_nFd >= 0)
        ::close(m_nFd);
    m_nFd = -1;
}
