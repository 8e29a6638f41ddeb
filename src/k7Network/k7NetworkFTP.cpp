#include "k7Network/k7NetworkFTP.h"

#include <algorithm>
#include <cstring>

#include "k7Base/k7Error.h"
#include "k7Base/k7FileStream.h"
#include "k7Base/k7String.h"
#include "sys/os/k7sysClock.h"
#include "sys/os/k7sysDirectory.h"
#include "sys/os/k7sysError.h"
#include "sys/inet/k7sysFtp.h"
#include "sys/inet/k7sysInternet.h"

using namespace k7sys;

namespace {

constexpr int kPath = k7NetworkFTP::kPathSize;
constexpr int kName = k7NetworkFTP::kNameSize;

// Reports a missing handle or path; the operation goes on and the call that follows fails.
#define K7FTP_ASSERT(value, name)                                                \
    do {                                                                         \
        if (!(value)) {                                                          \
            k7Error::SetEnv(nullptr, __LINE__, __PRETTY_FUNCTION__, K7LOG_ASSERT); \
            k7Error::Log("Asserted : %s", name);                                 \
        }                                                                        \
    } while (0)

// A failure worth a line in the log, with the place it was noticed.
#define K7FTP_LOG(type, ...)                                            \
    do {                                                                \
        k7Error::SetEnv(__FILE__, __LINE__, __PRETTY_FUNCTION__, type); \
        k7Error::Log(__VA_ARGS__);                                      \
    } while (0)

const char* OrEmpty(const char* text) { return text ? text : ""; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A text that names a host or an account must fit its field whole: a cut one could reach another
// host or account. The text itself is not logged (it may be a password).
bool FitsField(const char* text, size_t fieldSize, const char* operation, const char* what) {
    if (std::strlen(text) < fieldSize)
        return true;
    K7FTP_LOG(K7LOG_ERROR, "[k7NetworkFTP] %s: %s longer than %d characters, refused", operation, what,
              static_cast<int>(fieldSize) - 1);
    return false;
}

// A path cut into directory part (up to and including the last "/" or "\"), name and extension
// (from the last "." of what follows). A drive ("C:") is dropped. Parts are cut at their fields.
struct PathParts {
    char dir[kPath];
    char name[kPath];
    char ext[kPath];
};

void CopyRange(char* field, const char* begin, const char* end) {
    size_t length = static_cast<size_t>(end - begin);
    if (length >= static_cast<size_t>(kPath))
        length = kPath - 1;
    std::memcpy(field, begin, length);
    field[length] = '\0';
}

// A drive is "X:" in front of a path; a path that starts with a separator has none ("/:a/" is an
// absolute path with a directory ":a", and dropping "/:" would make it relative).
void SplitPath(const char* path, PathParts* parts) {
    if (!path)
        path = "";
    if (path[0] && !IsSeparator(path[0]) && path[1] == ':')
        path += 2;
    const char* end = path + std::strlen(path);
    const char* fileStart = path;
    for (const char* p = path; p < end; ++p) {
        if (IsSeparator(*p))
            fileStart = p + 1;
    }
    const char* dot = end;
    for (const char* p = fileStart; p < end; ++p) {
        if (*p == '.')
            dot = p;
    }
    CopyRange(parts->dir, path, fileStart);
    CopyRange(parts->name, fileStart, dot);
    CopyRange(parts->ext, dot, end);
}

// Name and extension joined; false when it does not fit into size characters.
bool JoinName(char* out, size_t size, const PathParts& parts) {
    k7String::NCopy(out, parts.name, size);
    return k7String::NConcat(out, parts.ext, size) && std::strlen(parts.name) < size;
}

// "." and ".." name directories, never a file to write.
bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

void FileNameOf(const char* path, char* out) {
    PathParts parts;
    SplitPath(path, &parts);
    JoinName(out, kPath, parts);
}

// Local paths use "/" on this platform; "\" from a host's path is read as a separator too.
void ToSlashes(char* text) {
    for (; *text; ++text) {
        if (*text == '\\')
            *text = '/';
    }
}

// Rewrites a relative path ("/" separators) without its ".", ".." and empty segments, a
// directory part keeping its final "/" ("a/./b/../c/" becomes "a/c/"). False when a ".." would
// climb above where the path starts, or the result would not fit the path field.
bool StaysUnderBase(char* path) {
    std::string kept;
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        std::string segment(p, end ? end : p + std::strlen(p));
        if (segment == "..") {
            if (kept.empty())
                return false;
            kept.erase(kept.find_last_of('/', kept.size() - 2) + 1);  // npos + 1: all of it
        } else if (!segment.empty() && segment != ".") {
            kept += segment;
            if (end)
                kept += '/';
        }
        p = end ? end + 1 : p + segment.size();
    }
    return k7String::NCopy(path, kept.c_str(), kPath) != 0;
}

// The same for a path given whole ("\" read as a separator too), left as it is.
bool LocalPathStaysUnder(const char* path) {
    char copy[kPath];
    if (!k7String::NCopy(copy, path, sizeof copy))
        return false;
    ToSlashes(copy);
    return StaysUnderBase(copy);
}

// out = first + separator + second (a separator is added unless first ends with one); false
// (nothing usable in out) when the result would pass the path field.
bool JoinPath(char* out, const char* first, const char* second) {
    k7String::NCopy(out, first, kPath);
    size_t length = std::strlen(out);
    bool fits = std::strlen(first) < static_cast<size_t>(kPath);
    if (length == 0 || !IsSeparator(out[length - 1]))
        fits = fits && k7String::NConcat(out, "/", kPath);
    return fits && k7String::NConcat(out, second, kPath);
}

// The directory walk shared by the local and the remote side: makes path current, creating the
// missing directories parents first; 1 when it existed, 0 otherwise (also when it was made). The
// path is anchored once by the caller and never again here: each step walks the parent, a part of
// the path without its last character, so every step is strictly shorter and the walk ends.
template <typename Directories>
int WalkDirectory(const Directories& directories, const char* path) {
    if (directories.SetCurrent(path))
        return 1;
    size_t length = std::strlen(path);
    if (length <= Directories::kShortest)
        return 0;
    char shorter[kPath];
    k7String::NCopy(shorter, path, sizeof shorter);
    shorter[length - 1] = '\0';
    PathParts parts;
    SplitPath(shorter, &parts);
    char leaf[kName];
    if (!JoinName(leaf, sizeof leaf, parts))
        return 0;
    WalkDirectory(directories, parts.dir);
    // Only inside its parent: where the parent could not be made (a file in the way), the leaf
    // is not made a level up, in whatever directory the walk last reached.
    if (parts.dir[0] && !directories.SetCurrent(parts.dir))
        return 0;
    directories.Create(leaf);
    return 0;
}

// The process's current directory and local directories.
struct LocalDirectories {
    static constexpr size_t kShortest = 1;
    bool SetCurrent(const char* path) const { return SetCurrentDirectoryA(path); }
    void Create(const char* leaf) const { CreateDirectoryA(leaf, nullptr); }
};

// The server's working directory and remote directories, through one connection.
struct RemoteDirectories {
    static constexpr size_t kShortest = 2;
    void* hConnect;
    const char* signature;  // of the operation that walks, for the log line
    bool SetCurrent(const char* path) const { return FtpSetCurrentDirectoryA(hConnect, path); }
    void Create(const char* leaf) const {
        if (FtpCreateDirectoryA(hConnect, leaf))
            return;
        k7Error::SetEnv(__FILE__, __LINE__, signature, K7LOG_REPORT);
        k7Error::Log("리모트 폴더를 생성하지 못했습니다.\n");
    }
};

}  // namespace

// Times one public call that may wait on the server. The outermost call starts the clock; the
// calls it makes (Create's Connect, UploadFile's directory walk) run within its time.
class k7NetworkFTP::CallClock {
public:
    explicit CallClock(k7NetworkFTP& ftp) : m_Ftp(ftp) {
        if (m_Ftp.m_nCallDepth++ == 0)
            m_Ftp.m_nCallStart = GetTickCount();
        m_Ftp.BoundConnection(m_Ftp.m_hFtp);
    }
    ~CallClock() { --m_Ftp.m_nCallDepth; }
    CallClock(const CallClock&) = delete;
    CallClock& operator=(const CallClock&) = delete;

private:
    k7NetworkFTP& m_Ftp;
};

// The ms the running call has left (at least 1, so that a spent limit still reads as a limit);
// 0 without a limit.
uint32_t k7NetworkFTP::TimeLeft() const {
    if (m_nTimeLimit == 0)
        return 0;
    uint32_t spent = GetTickCount() - m_nCallStart;
    return spent < m_nTimeLimit ? m_nTimeLimit - spent : 1;
}

// The connection's calls end when the running call's time is up.
void k7NetworkFTP::BoundConnection(void* hConnect) {
    DWORD left = TimeLeft();
    if (hConnect)
        InternetSetOptionA(hConnect, INTERNET_OPTION_CALL_TIME_LIMIT, &left, sizeof left);
}

k7NetworkFTP::k7NetworkFTP()
    : m_hInternet(nullptr),
      m_hFtp(nullptr),
      m_nFlags(0),
      m_szAddress{},
      m_nPort(21),
      m_szUserID{},
      m_szUserPass{},
      m_szLog{},
      m_nTransferSize(0),
      m_nLocalBaseDirLen(0),
      m_szLocalBaseDir{},
      m_szRemoteBaseDir{} {}

// A copy shares the server data but not the handles: closing them stays the source's business.
k7NetworkFTP::k7NetworkFTP(const k7NetworkFTP& other) : k7NetworkFTP() {
    CopyServerData(other);
}

k7NetworkFTP& k7NetworkFTP::operator=(const k7NetworkFTP& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        CloseHandles();
        CopyServerData(other);
    }
    return *this;
}

// What is still open is closed here, so that forgetting DisConnect does not leak a connection.
k7NetworkFTP::~k7NetworkFTP() { CloseHandles(); }

void k7NetworkFTP::CopyServerData(const k7NetworkFTP& other) {
    m_nFlags = other.m_nFlags;
    m_nTimeLimit = other.m_nTimeLimit;
    std::memcpy(m_szAddress, other.m_szAddress, sizeof m_szAddress);
    m_nPort = other.m_nPort;
    std::memcpy(m_szUserID, other.m_szUserID, sizeof m_szUserID);
    std::memcpy(m_szUserPass, other.m_szUserPass, sizeof m_szUserPass);
    std::memcpy(m_szLog, other.m_szLog, sizeof m_szLog);
    m_nTransferSize = other.m_nTransferSize;
    m_nLocalBaseDirLen = other.m_nLocalBaseDirLen;
    std::memcpy(m_szLocalBaseDir, other.m_szLocalBaseDir, sizeof m_szLocalBaseDir);
    std::memcpy(m_szRemoteBaseDir, other.m_szRemoteBaseDir, sizeof m_szRemoteBaseDir);
}

void k7NetworkFTP::CloseHandles() {
    if (m_hFtp)
        InternetCloseHandle(m_hFtp);
    if (m_hInternet)
        InternetCloseHandle(m_hInternet);
    m_hFtp = nullptr;
    m_hInternet = nullptr;
}

// A value longer than its field is refused (logged); the field keeps what it held.
void k7NetworkFTP::setAddress(const char* address) {
    if (FitsField(OrEmpty(address), sizeof m_szAddress, "setAddress", "address"))
        k7String::NCopy(m_szAddress, OrEmpty(address), sizeof m_szAddress);
}
void k7NetworkFTP::setUserID(const char* userID) {
    if (FitsField(OrEmpty(userID), sizeof m_szUserID, "setUserID", "user name"))
        k7String::NCopy(m_szUserID, OrEmpty(userID), sizeof m_szUserID);
}
void k7NetworkFTP::setUserPass(const char* userPass) {
    if (FitsField(OrEmpty(userPass), sizeof m_szUserPass, "setUserPass", "password"))
        k7String::NCopy(m_szUserPass, OrEmpty(userPass), sizeof m_szUserPass);
}

void k7NetworkFTP::OnDownLoad() {}
void k7NetworkFTP::OnUpLoad() {}

// A value longer than its field refuses the whole call before anything is kept.
int k7NetworkFTP::Create(const char* address, int port, const char* userID, const char* userPass, unsigned flags) {
    CallClock clock(*this);
    address = OrEmpty(address);
    userID = userID ? userID : "anonymous";
    userPass = OrEmpty(userPass);
    if (!FitsField(address, sizeof m_szAddress, "Create", "address") ||
        !FitsField(userID, sizeof m_szUserID, "Create", "user name") ||
        !FitsField(userPass, sizeof m_szUserPass, "Create", "password"))
        return 0;
    setAddress(address);
    m_nPort = static_cast<uint16_t>(port != 0 ? port : 21);
    setUserID(userID);
    setUserPass(userPass);
    m_nFlags = flags;
    // A current directory longer than the field is refused: a cut one would name another place.
    DWORD length = GetCurrentDirectoryA(kPathSize, m_szLocalBaseDir);
    if (length == 0 || length >= static_cast<DWORD>(kPathSize)) {
        m_szLocalBaseDir[0] = '\0';
        m_nLocalBaseDirLen = 0;
        return 0;
    }
    m_nLocalBaseDirLen = static_cast<int32_t>(length);
    if ((flags & FTP_FLAG_STAY_CONNECTED) && !Connect())
        return 0;
    if (!(flags & FTP_FLAG_GET_REMOTE_DIR))
        return 1;
    if (!(flags & FTP_FLAG_STAY_CONNECTED) && !Connect())
        return 0;
    DWORD remoteLength = kPathSize;
    if (FtpGetCurrentDirectoryA(m_hFtp, m_szRemoteBaseDir, &remoteLength))
        ConvertInternetDir(m_szRemoteBaseDir, static_cast<int>(remoteLength));
    if (!(flags & FTP_FLAG_STAY_CONNECTED))
        CloseHandles();
    return 1;
}

// An open connection is closed first, so that connecting again never leaks the old one.
int k7NetworkFTP::Connect() {
    CallClock clock(*this);
    CloseHandles();
    m_hInternet = InternetOpenA("K7FTP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_PASSIVE);
    if (!m_hInternet)
        return 0;
    // The login (connect, greeting, user, password, PWD) within the call's time.
    if (DWORD left = TimeLeft()) {
        InternetSetOptionA(m_hInternet, INTERNET_OPTION_CONNECT_TIMEOUT, &left, sizeof left);
        InternetSetOptionA(m_hInternet, INTERNET_OPTION_CALL_TIME_LIMIT, &left, sizeof left);
    }
    m_hFtp = InternetConnectA(m_hInternet, m_szAddress, m_nPort, m_szUserID, m_szUserPass, INTERNET_SERVICE_FTP,
                              INTERNET_FLAG_PASSIVE, 0);
    if (!m_hFtp) {
        InternetCloseHandle(m_hInternet);
        m_hInternet = nullptr;
        return 0;
    }
    return 1;
}

int k7NetworkFTP::DisConnect() {
    CloseHandles();
    return 1;
}

int k7NetworkFTP::DownLoadFile(const char* localPath, const char* remoteFile) {
    CallClock clock(*this);
    PathParts parts;
    SplitPath(localPath, &parts);
    ToSlashes(parts.dir);
    char fileName[kPath];
    char target[kPath];
    // Without a local base (Create not run) the target would start at the file system's root.
    // Local names often come from a server's list: the file stays under the local base.
    if (!localPath || !m_szLocalBaseDir[0] || !StaysUnderBase(parts.dir) ||
        !JoinName(fileName, sizeof fileName, parts) || IsDotName(fileName) ||
        !JoinPath(target, m_szLocalBaseDir, parts.dir))
        return 0;
    if (parts.dir[0])
        CheckDirectory(target);
    // Without its directory the file would land wherever the walk above left the process.
    if (!SetCurrentDirectoryA(target)) {
        SetCurrentDirectoryA(m_szLocalBaseDir);
        return 0;
    }
    k7String::Format(m_szLog, sizeof m_szLog, "Download : %s\n ", localPath);
    int result = FtpGetFileA(m_hFtp, remoteFile, fileName, 0, FILE_ATTRIBUTE_NORMAL,
                             INTERNET_FLAG_RELOAD | FTP_TRANSFER_TYPE_BINARY, 0);
    SetCurrentDirectoryA(m_szLocalBaseDir);
    return result;
}

int k7NetworkFTP::DownLoadFile(const char* path) {
    char fileName[kPath];
    FileNameOf(path, fileName);
    return DownLoadFile(path, fileName);
}

int k7NetworkFTP::DownLoadFile2(const char* pszPath) {
    CallClock clock(*this);
    K7FTP_ASSERT(pszPath, "pszPath");
    K7FTP_ASSERT(m_hFtp, "m_hFtp");
    // The path names the local file under the current directory too: it must stay there.
    if (pszPath && !LocalPathStaysUnder(pszPath))
        return 0;
    HINTERNET remote = FtpOpenFileA(m_hFtp, pszPath, GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    if (!remote)
        return 0;
    char current[kPath];
    char local[kPath];
    DWORD length = GetCurrentDirectoryA(kPathSize, current);
    k7FileStream stream;
    // A local file that cannot be made is a failed download, not an empty success.
    if (length == 0 || length >= static_cast<DWORD>(kPathSize) || !JoinPath(local, current, pszPath) ||
        !stream.Create(local, 2, 0)) {
        InternetCloseHandle(remote);
        return 0;
    }
    m_nTransferSize = 0;
    int result = ReadChunks(remote, stream, pszPath);
    stream.Close();
    InternetCloseHandle(remote);
    return result;
}

// Every byte read is written (binary files hold zero bytes). A failed read or write ends the
// transfer with 0; what arrived stays in the file.
int k7NetworkFTP::ReadChunks(void* remote, k7FileStream& local, const char* logPath) {
    char chunk[kChunkSize];
    for (;;) {
        DWORD count = 0;
        if (!InternetReadFile(remote, chunk, kChunkSize, &count))
            return 0;
        if (count == 0)
            return 1;
        if (local.Write(chunk, count) != count)
            return 0;
        m_nTransferSize += count;
        k7String::Format(m_szLog, sizeof m_szLog, "%s %u", logPath, m_nTransferSize);
    }
}

int k7NetworkFTP::UploadFile2(const char* localPath, const char* remotePath) {
    CallClock clock(*this);
    K7FTP_ASSERT(m_hFtp, "m_hFtp");
    // The local file is opened first: a missing one must not truncate the server's copy.
    k7FileStream stream;
    if (!localPath || !stream.Open(localPath, 5, 0))
        return 0;
    char name[kPath];
    FileNameOf(remotePath, name);
    HINTERNET remote = FtpOpenFileA(m_hFtp, name, GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0);
    if (!remote) {
        stream.Close();
        return 0;
    }
    m_nTransferSize = 0;
    int result = WriteChunks(stream, remote, localPath);
    stream.Close();
    // Closing waits for the server's verdict on the stored file.
    if (!InternetCloseHandle(remote))
        result = 0;
    return result;
}

// A failed read or write ends the transfer with 0. The transfer counter is 32 bits wide, so
// files of 4 GiB and more are refused.
int k7NetworkFTP::WriteChunks(k7FileStream& local, void* remote, const char* logPath) {
    int64_t size = local.GetSize();
    if (size < 0 || size > static_cast<int64_t>(0xFFFFFFFFu))
        return 0;
    char chunk[kChunkSize];
    while (m_nTransferSize < static_cast<uint64_t>(size)) {
        local.SetPosition(m_nTransferSize, 0);  // from the start of the file
        uint32_t want = static_cast<uint32_t>(std::min<int64_t>(size - m_nTransferSize, kChunkSize));
        uint32_t got = local.Read(chunk, want);
        if (got == 0xFFFFFFFFu || got == 0)
            return 0;
        DWORD written = 0;
        if (!InternetWriteFile(remote, chunk, got, &written) || written == 0)
            return 0;
        m_nTransferSize += written;
        k7String::Format(m_szLog, sizeof m_szLog, "%s %u", logPath, m_nTransferSize);
    }
    return 1;
}

int k7NetworkFTP::UploadFile(const char* localPath, const char* remotePath) {
    CallClock clock(*this);
    K7FTP_ASSERT(m_hFtp, "m_hFtp");
    if (!remotePath)
        return 0;
    PathParts parts;
    SplitPath(remotePath, &parts);
    ConvertInternetDir(parts.dir, static_cast<int>(std::strlen(parts.dir)));
    // The directory part is taken under the remote base directory, or without one under the
    // server's current directory, and made absolute: the walk below changes the server's
    // directory, so a relative path would no longer name the same place afterwards.
    char remoteDir[kPath];
    char restoreDir[kPath];
    DWORD restoreLength = kPathSize;
    if (!FtpGetCurrentDirectoryA(m_hFtp, restoreDir, &restoreLength))
        restoreDir[0] = '\0';
    const char* anchor = m_szRemoteBaseDir[0] ? m_szRemoteBaseDir : restoreDir;
    if (parts.dir[0] == '/' || !anchor[0])
        k7String::NCopy(remoteDir, parts.dir, sizeof remoteDir);
    else if (!JoinPath(remoteDir, anchor, parts.dir))
        return 0;
    if (m_szRemoteBaseDir[0])
        k7String::NCopy(restoreDir, m_szRemoteBaseDir, sizeof restoreDir);
    if (parts.dir[0] && !CheckRemoteDir(m_hFtp, remoteDir) && !FtpSetCurrentDirectoryA(m_hFtp, remoteDir)) {
        K7FTP_LOG(K7LOG_ERROR, "[k7NetworkFTP::UplodaFile] - error set current directory fail.\n");
        return 0;
    }
    int result = UploadFile2(localPath, remotePath);
    FtpSetCurrentDirectoryA(m_hFtp, restoreDir);
    return result;
}

int k7NetworkFTP::UploadFile(const char* path) {
    char name[kPath];
    FileNameOf(path, name);
    return UploadFile(path, name);
}

int k7NetworkFTP::UploadFile2(const char* path) {
    char name[kPath];
    FileNameOf(path, name);
    return UploadFile2(path, name);
}

int k7NetworkFTP::CheckFile(const char* remotePath) {
    CallClock clock(*this);
    bool stay = (m_nFlags & FTP_FLAG_STAY_CONNECTED) != 0;
    if (stay)
        K7FTP_ASSERT(m_hFtp, "m_hFtp");
    else if (!Connect())
        return 0;
    WIN32_FIND_DATAA found;
    HINTERNET find = FtpFindFirstFileA(m_hFtp, remotePath, &found, 0, 0);
    if (find)
        InternetCloseHandle(find);
    else if (GetLastError() == ERROR_FILE_TOO_LARGE)  // not the same as "nothing there"
        K7FTP_LOG(K7LOG_ERROR, "[k7NetworkFTP::CheckFile] - the server's listing is too long, refused.\n");
    if (!stay)
        CloseHandles();
    return find ? 1 : 0;
}

int k7NetworkFTP::DeleteFile(const char* remotePath) {
    CallClock clock(*this);
    K7FTP_ASSERT(m_hFtp, "m_hFtp");
    return FtpDeleteFileA(m_hFtp, remotePath);
}

// The leaf keeps its whole name ("v1.2" is made as "v1.2"). A path that does not fit, or a
// directory name longer than 63 characters, is refused (0, nothing made).
int k7NetworkFTP::CheckDirectory(const char* localDir) {
    char path[kPath];
    if (!localDir || !k7String::NCopy(path, localDir, sizeof path))
        return 0;
    ToSlashes(path);
    // The walk changes the current directory: a relative path is anchored first.
    if (path[0] && path[0] != '/') {
        char current[kPath];
        char relative[kPath];
        DWORD length = GetCurrentDirectoryA(kPathSize, current);
        std::memcpy(relative, path, sizeof relative);
        if (length == 0 || length >= static_cast<DWORD>(kPathSize) || !JoinPath(path, current, relative))
            return 0;
    }
    return WalkDirectory(LocalDirectories{}, path);
}

// The same walk on the server, through the connection's working directory; the same mends.
int k7NetworkFTP::CheckRemoteDir(void* hConnect, const char* remoteDir) {
    CallClock clock(*this);
    BoundConnection(hConnect);
    char path[kPath];
    if (!remoteDir || !k7String::NCopy(path, remoteDir, sizeof path))
        return 0;
    // The walk changes the server's directory: a relative path is anchored first. A server whose
    // directory is not absolute leaves the path relative; the walk ends all the same.
    char current[kPath];
    DWORD currentLength = kPathSize;
    if (path[0] && path[0] != '/' && FtpGetCurrentDirectoryA(hConnect, current, &currentLength) &&
        current[0] == '/' && !JoinPath(path, current, remoteDir))
        return 0;
    return WalkDirectory(RemoteDirectories{hConnect, __PRETTY_FUNCTION__}, path);
}

void k7NetworkFTP::ConvertInternetDir(char* text, int length) {
    if (!text)
        return;
    for (int i = 0; i < length && text[i] != '\n'; ++i) {
        if (text[i] == '\\')
            text[i] = '/';
    }
}
