// Local file calls: CreateFileA, GetFileInformationByHandle, GetFileAttributesA, DeleteFileA,
// MoveFileExA, and file objects that
// ReadFile/WriteFile/CloseHandle (k7sysHandle.h) reach through KernelObject.
//
// A file handle is a FileObject owning one POSIX descriptor; CloseHandle closes it. Reads and
// writes are synchronous and move the file position as the platform's calls do. A handle is used
// by one thread at a time. Failures set the thread's last error (ERROR_* numbering).
#pragma once
#include "sys/os/k7sysHandle.h"

namespace k7sys {

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;

struct SECURITY_ATTRIBUTES;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

// Opens or creates path. access: GENERIC_READ and/or GENERIC_WRITE. share mode, security
// attributes and template are accepted and not used. FILE_ATTRIBUTE_READONLY on a file this call
// creates makes it read-only (mode 0444). INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD attributes, HANDLE templateFile);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
// Removes a file (not a directory).
BOOL DeleteFileA(const char* path);
// What path names: FILE_ATTRIBUTE_NORMAL for a regular file, FILE_ATTRIBUTE_DIRECTORY,
// FILE_ATTRIBUTE_DEVICE for anything else (a device, a pipe, a socket); INVALID_FILE_ATTRIBUTES,
// with the last error, when there is nothing there.
DWORD GetFileAttributesA(const char* path);
// Renames a file in one step; with MOVEFILE_REPLACE_EXISTING it takes the place of a file
// already there (a reader sees the old file or the new one), else that fails with
// ERROR_ALREADY_EXISTS.
BOOL MoveFileExA(const char* existing, const char* newName, DWORD flags);
// Replaces the file at path with data in one step: the bytes go to a new file beside it (the
// name of path with a random suffix), readable by everyone (mode 0644), which then takes the
// name; a reader sees the old file or the new one, never a part. On failure the old file stays.
BOOL ReplaceFileAtomically(const char* path, const void* data, DWORD size);

}  // namespace k7sys
