// k7Stream: a byte stream interface. k7FileStream (k7FileStream.h) is the one on disk files.
#pragma once
#include <cstdint>
#include "k7Export.h"

class K7BASE_API k7Stream {
public:
    // Closes the stream.
    virtual ~k7Stream();
    // mode 2: create or truncate for writing. 1 on success, 0 on failure.
    virtual int Create(const char* path, int mode, int reserved) = 0;
    // mode 5: open an existing file for reading (and writing when allowed). 1 / 0.
    virtual int Open(const char* path, int mode, int reserved) = 0;
    // Bytes read, or 0xFFFFFFFF on failure.
    virtual uint32_t Read(void* buffer, uint32_t length) = 0;
    // Bytes written, or 0xFFFFFFFF on failure.
    virtual uint32_t Write(const void* buffer, uint32_t length) = 0;
    // origin 0 from the start, 1 from the current position, 2 from the end; 1 / 0.
    virtual int SetPosition(int64_t offset, int origin) = 0;
    // The size in bytes, or -1 on failure.
    virtual int64_t GetSize() = 0;
    // Formats into scratch (scratchSize characters, cut when longer) and writes it; bytes written.
    virtual int Printf(char* scratch, int scratchSize, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    // Closes the stream; closing a closed stream does nothing.
    virtual void Close() = 0;
};
