// k7FileStream: a k7Stream on a local file. Owns its descriptor; a copy starts closed.
#pragma once
#include "k7Stream.h"

class K7BASE_API k7FileStream : public k7Stream {
public:
    // A closed stream.
    k7FileStream();
    // A closed stream: the descriptor stays with the source.
    k7FileStream(const k7FileStream&);
    // Closes this stream; the descriptor stays with the source.
    k7FileStream& operator=(const k7FileStream&);
    // Closes the file.
    ~k7FileStream() override;

    int Create(const char* path, int mode, int reserved) override;
    int Open(const char* path, int mode, int reserved) override;
    uint32_t Read(void* buffer, uint32_t length) override;
    uint32_t Write(const void* buffer, uint32_t length) override;
    int SetPosition(int64_t offset, int origin) override;
    int64_t GetSize() override;
    int Printf(char* scratch, int scratchSize, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    void Close() override;
    // True while a file is open.
    bool IsOpen() const { return m_nFd >= 0; }

private:
    int m_nFd;
};
