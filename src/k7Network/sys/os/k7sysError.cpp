/*
 * Translates errno values into Windows socket codes and keeps the last error in k7Net. The Win32
 * and WSA getters read the same value, so a socket failure is visible through GetLastError and a
 * file failure through WSAGetLastError. Setting either one replaces the other.
 */
#include "sys/os/k7sysError.h"

#include <cerrno>

#include "k7Base/k7Net.h"

namespace k7sys {

// Several errno values share a code, so the mapping cannot be reversed: EPIPE and ECONNRESET both
// become WSAECONNRESET, and EBADF reads as WSAENOTSOCK. An unlisted value becomes WSAEINVAL, never
// 0, so a failure is not mistaken for success.
int WsaErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAENOTSOCK;
        case EACCES: case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE: case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect under way
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: case EPIPE: return WSAECONNRESET;
        case ENOBUFS: case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

void SetLastErrorCode(int code, int systemErrno) { k7Net::SetLastError(code, systemErrno); }

// The original errno is stored beside the mapped code, which keeps the detail that the mapping
// loses.
int SetLastErrorFromErrno(int err) {
    int code = WsaErrorFromErrno(err);
    k7Net::SetLastError(code, err);
    return code;
}

DWORD GetLastError() { return static_cast<DWORD>(k7Net::GetLastError()); }
int WSAGetLastError() { return k7Net::GetLastError(); }
// Passes 0 as the errno, because a code set directly has no system error behind it.
void SetLastError(DWORD code) { k7Net::SetLastError(static_cast<int>(code), 0); }
void WSASetLastError(int code) { k7Net::SetLastError(code, 0); }

}  // namespace k7sys
