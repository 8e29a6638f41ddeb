/*
 * Implements Windows-style file calls on POSIX descriptors. CreateFileA turns access and
 * disposition into open flags and wraps the descriptor in a FileObject, which closes it when
 * destroyed; GetFileInformationByHandle recovers that object from the handle. The remaining calls
 * work on paths. System failures go through FailWithErrno, which maps errno, records it and
 * returns 0, so errno has to be read before another system call can replace it.
 */
#include "sys/os/k7sysFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "sys/os/k7sysError.h"

namespace k7sys {

namespace {

DWORD FileErrorFromErrno(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: case ENAMETOOLONG: case ELOOP: return ERROR_PATH_NOT_FOUND;
        case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC: case EDQUOT: case EFBIG: return ERROR_DISK_FULL;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
        case EINVAL: return ERROR_INVALID_PARAMETER;
        // An unlisted errno, such as EXDEV from a move between file systems, is reported as access
        // denied.
        default: return ERROR_ACCESS_DENIED;
    }
}

BOOL FailWithErrno(int err) {
    SetLastErrorCode(static_cast<int>(FileErrorFromErrno(err)), err);
    return 0;
}

// One open local file.
class FileObject : public KernelObject {
public:
    // Takes ownership of fd, so the caller must not close it after construction.
    explicit FileObject(int fd) : m_Fd(fd) {}
    ~FileObject() override { ::close(m_Fd); }

    BOOL Read(void* buffer, DWORD length, DWORD* done) override {
        DWORD ignored;
        if (!done)
            done = &ignored;
        *done = 0;
        ssize_t n;
        do {
            n = ::read(m_Fd, buffer, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return FailWithErrno(errno);
        *done = static_cast<DWORD>(n);
        // End of file is a success with *done at 0, so callers detect it by the count and not by
        // the result.
        return 1;
    }

    // Writes everything or fails; *done tells how much reached the file.
    BOOL Write(const void* buffer, DWORD length, DWORD* done) override {
        DWORD ignored;
        if (!done)
            done = &ignored;
        *done = 0;
        const char* p = static_cast<const char*>(buffer);
        // write may take only part of the data. Of 10000 bytes, a first call that takes 4096
        // leaves 5904 for the next, starting at p + 4096.
        while (*done < length) {
            ssize_t n = ::write(m_Fd, p + *done, length - *done);
            if (n < 0 && errno == EINTR)
                continue;
            // A write that takes nothing without an error is reported as a full disk; retrying it
            // could loop forever.
            if (n <= 0)
                return FailWithErrno(n < 0 ? errno : ENOSPC);
            *done += static_cast<DWORD>(n);
        }
        return 1;
    }

    int Fd() const { return m_Fd; }

private:
    int m_Fd;
};

// Returns -1 for an unknown disposition, which CreateFileA rejects. Read and write access with
// CREATE_ALWAYS gives O_CLOEXEC, O_RDWR, O_CREAT and O_TRUNC; access with neither bit opens for
// reading.
int OpenFlags(DWORD access, DWORD disposition) {
    int flags = O_CLOEXEC;
    bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW: return flags | O_CREAT | O_EXCL;
        case CREATE_ALWAYS: return flags | O_CREAT | O_TRUNC;
        case OPEN_EXISTING: return flags;
        case OPEN_ALWAYS: return flags | O_CREAT;
        case TRUNCATE_EXISTING: return flags | O_TRUNC;
        default: return -1;
    }
}

bool ParentExists(const char* path) {
    std::string parent(path);
    size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos)
        return true;
    // For "/name" the root slash is kept, giving "/" and not an empty path; "dir/name" gives
    // "dir". A bare name has no folder to check and returned above.
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 100-nanosecond intervals since 1601-01-01, as the platform counts file times.
FILETIME ToFileTime(const timespec& t) {
    constexpr uint64_t kEpochDifference = 11644473600ull;
    // The offset is added before scaling, so times before 1970 stay positive: -1 s becomes
    // 11644473599 s. The Unix epoch itself gives 116444736000000000 ticks, and nanoseconds below
    // 100 are dropped.
    uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + kEpochDifference) * 10000000ull + t.tv_nsec / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

HANDLE CreateFileA(const char* path, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD attributes, HANDLE) {
    int flags = OpenFlags(access, disposition);
    if (!path || !*path || flags < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // TRUNCATE_EXISTING needs write access on the platform; O_TRUNC on a read-only descriptor is
    // unspecified on Linux, so refuse it the same way.
    if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Applies only when open creates the file, and the umask still reduces it.
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved because ParentExists calls stat, which can change errno.
        int err = errno;
        FailWithErrno(err);
        if (err == ENOENT && !ParentExists(path))  // the platform tells a missing folder apart
            SetLastErrorCode(static_cast<int>(ERROR_PATH_NOT_FOUND), err);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // Linux lets a directory be opened for reading, so it has to be refused after the open.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto* file = new (std::nothrow) FileObject(fd);
    if (!file) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // The FileObject now owns the descriptor, which stays open for as long as the object lives.
    return static_cast<k7Handle*>(file);
}

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    // The cast gives null for a handle to another kind of object, so that is refused like a bad
    // handle.
    auto* file = dynamic_cast<FileObject*>(AsObject(h));
    if (!file || !info) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    struct stat st;
    if (::fstat(file->Fd(), &st) != 0)
        return FailWithErrno(errno);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t index = static_cast<uint64_t>(st.st_ino);
    info->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // Read-only means that nobody has a write bit: mode 0444 qualifies, 0644 does not. Whether the
    // calling user may write is not considered.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        info->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    // NORMAL is used only when no other attribute is set.
    if (info->dwFileAttributes == 0)
        info->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    info->ftCreationTime = ToFileTime(st.st_ctim);
    info->ftLastAccessTime = ToFileTime(st.st_atim);
    info->ftLastWriteTime = ToFileTime(st.st_mtim);
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    // A size of 5368709120 bytes splits into high 1 and low 1073741824.
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info->nFileIndexLow = static_cast<DWORD>(index);
    return 1;
}

BOOL DeleteFileA(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is itself deleted and not
    // refused.
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (::unlink(path) != 0)
        return FailWithErrno(errno);
    return 1;
}

DWORD GetFileAttributesA(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) {
        // With a null path stat never ran and errno is stale, so EINVAL stands in.
        FailWithErrno(path ? errno : EINVAL);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISREG(st.st_mode))
        return FILE_ATTRIBUTE_NORMAL;
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_DEVICE;
}

BOOL MoveFileExA(const char* existing, const char* newName, DWORD flags) {
    if (!existing || !*existing || !newName || !*newName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // RENAME_NOREPLACE makes the existence test part of the rename, so no other process can create
    // the target in between. Other flag bits are ignored.
    int done = (flags & MOVEFILE_REPLACE_EXISTING) ? ::rename(existing, newName)
                                                   : ::renameat2(AT_FDCWD, existing, AT_FDCWD, newName, RENAME_NOREPLACE);
    if (done != 0) {
        // Handled apart because FileErrorFromErrno would give ERROR_FILE_EXISTS for it.
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return 0;
        }
        return FailWithErrno(errno);
    }
    return 1;
}

// Writes a temporary file and renames it over path, so a reader opening path finds either the old
// content or the new. If a step fails, the temporary is removed and the existing file stays as it
// was. A size of 0 produces an empty file.
BOOL ReplaceFileAtomically(const char* path, const void* data, DWORD size) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Placed beside the target because rename cannot cross file systems; mkostemp replaces the X
    // characters in this string, which then holds the real name.
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return FailWithErrno(errno);
    bool written;
    {
        FileObject file(fd);  // closes the descriptor
        // mkostemp creates the file with mode 0600, and fchmod widens it regardless of the umask.
        written = ::fchmod(fd, 0644) == 0 && file.Write(data, size, nullptr);
    }
    if (written && ::rename(temporary.c_str(), path) == 0)
        return 1;
    // Kept before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(temporary.c_str());
    return FailWithErrno(err);
}

}  // namespace k7sys
