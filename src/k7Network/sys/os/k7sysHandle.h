// Handles of the platform layer.
//
// Two kinds of value travel as a HANDLE:
//  - a socket, as SocketAsHandle(s): an odd value (a SOCKET shifted up with the low bit set), so
//    it can never be mistaken for an object's address;
//  - any other object (file, completion port, event, internet handle): the address of a
//    KernelObject. CloseHandle destroys it.
// The classes pass socket handles to ReadFile/WriteFile as Windows code passes (HANDLE)socket.
#pragma once
#include "k7Base/k7Handle.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

inline HANDLE SocketAsHandle(SOCKET s) { return reinterpret_cast<HANDLE>((uintptr_t(s) << 1) | 1u); }
inline bool IsSocketHandle(HANDLE h) { return (reinterpret_cast<uintptr_t>(h) & 1u) != 0 && h != INVALID_HANDLE_VALUE; }
inline SOCKET HandleAsSocket(HANDLE h) { return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(h) >> 1); }

// Base of every object handle. Read/Write are the synchronous file form of ReadFile/WriteFile;
// objects that are not files refuse them (ERROR_INVALID_HANDLE). Wait is WaitForSingleObject.
class KernelObject : public k7Handle {
public:
    ~KernelObject() override;
    int Wait(unsigned int ms) override;
    virtual BOOL Read(void* buffer, DWORD length, DWORD* done);
    virtual BOOL Write(const void* buffer, DWORD length, DWORD* done);
};

// Object handle from a HANDLE value; null for sockets, null and INVALID_HANDLE_VALUE.
KernelObject* AsObject(HANDLE h);

BOOL CloseHandle(HANDLE h);
// Waits on a k7Handle (a thread's run gate, an event, an object): WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);

// ReadFile/WriteFile: a socket handle with an overlapped record starts overlapped I/O on the
// completion port the socket is associated with (k7sysCompletionPort.h); an object handle is
// read or written synchronously.
BOOL ReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);

// Overlapped socket I/O, implemented by the completion-port part of the layer.
BOOL SocketReadFile(SOCKET s, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
BOOL SocketWriteFile(SOCKET s, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);

}  // namespace k7sys
