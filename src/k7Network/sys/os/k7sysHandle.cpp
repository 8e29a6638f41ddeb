/*
 * Dispatches handle calls on the handle's own value. Reads and writes pass an odd socket value to
 * the overlapped socket functions and turn other values into a KernelObject, whose virtual Read or
 * Write does the work. A value that a call can't use sets ERROR_INVALID_HANDLE and gives that
 * call's failure result.
 */
#include "sys/os/k7sysHandle.h"

#include "sys/os/k7sysError.h"

namespace k7sys {

KernelObject::~KernelObject() = default;

// Nonzero makes WaitForSingleObject report WAIT_OBJECT_0 at once, whatever the time-out, unless a
// class overrides this.
int KernelObject::Wait(unsigned int) { return 1; }

BOOL KernelObject::Read(void*, DWORD, DWORD* done) {
    if (done)
        *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

BOOL KernelObject::Write(const void*, DWORD, DWORD* done) {
    if (done)
        *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

KernelObject* AsObject(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE || IsSocketHandle(h))
        return nullptr;
    // The HANDLE holds a k7Handle address, so the cast goes through that type first. The downcast
    // is unchecked: the value must point to a live KernelObject.
    return static_cast<KernelObject*>(static_cast<k7Handle*>(h));
}

BOOL CloseHandle(HANDLE h) {
    KernelObject* object = AsObject(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    delete object;
    return 1;
}

// A run gate (k7Event) and layer objects are both k7Handles: the caller passes the k7Handle's
// address as the HANDLE.
DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    if (!h || h == INVALID_HANDLE_VALUE || IsSocketHandle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return static_cast<k7Handle*>(h)->Wait(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL ReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (IsSocketHandle(h))
        return SocketReadFile(HandleAsSocket(h), buffer, length, done, overlapped);
    KernelObject* object = AsObject(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The overlapped record is ignored for objects.
    return object->Read(buffer, length, done);
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (IsSocketHandle(h))
        return SocketWriteFile(HandleAsSocket(h), buffer, length, done, overlapped);
    KernelObject* object = AsObject(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return object->Write(buffer, length, done);
}

}  // namespace k7sys
