// The stand-in platform calls of the FTP fuzz program (see k7FuzzFtpWorld.h), with the
// signatures of the platform layer's headers.
#include "k7FuzzFtpWorld.h"

#include <cstring>

#include "k7Base/k7Factory.h"
#include "k7Network/k7NetworkFTP.h"
#include "sys/os/k7sysDirectory.h"
#include "sys/os/k7sysError.h"
#include "sys/os/k7sysFile.h"
#include "sys/inet/k7sysFtp.h"
#include "sys/inet/k7sysInternet.h"

// The class's metadata, which the network library would otherwise define.
K7_DEFINE_META(k7NetworkFTP, "k7ElementBase")

namespace k7fuzz {

namespace {
constexpr size_t kNameMax = 255;   // as Linux allows one name
constexpr size_t kPathMax = 4095;  // and a whole path
int g_Session, g_Connection;       // their addresses are the handles
}  // namespace

FtpWorld& World() {
    static FtpWorld world;
    return world;
}

// Cuts the text at each slash and keeps a stack of names: a name is pushed, ".." pops one if there
// is one, and empty pieces and "." are dropped. "/a/./b//../c" pushes a and b, pops b, pushes c
// and gives "/a/c". This works on text alone, so a name before ".." need not exist in the tree.
std::string Fold(const std::string& absolute) {
    std::vector<std::string> names;
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop; a trailing slash just yields one
    // more empty piece.
    while (start <= absolute.size()) {
        size_t slash = absolute.find('/', start);
        if (slash == std::string::npos)
            slash = absolute.size();
        std::string name = absolute.substr(start, slash - start);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = slash + 1;
    }
    std::string folded;
    for (const std::string& name : names)
        folded += "/" + name;
    return folded.empty() ? "/" : folded;
}

// Compares text, so both paths must be folded already.
bool IsWithin(const std::string& path, const std::string& base) {
    if (base == "/")
        return true;
    // The slash test keeps "/ab" out of "/a". Root is handled above because its own slash is
    // already part of the base, so the character after it is a name's first letter.
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

// An empty path resolves to the current directory itself.
std::string FakeTree::Resolve(const std::string& path) const {
    return Fold(!path.empty() && path[0] == '/' ? path : current + "/" + path);
}

void FakeTree::MakeAll(const std::string& absolute) {
    std::string folded = Fold(absolute);
    // The search starts at 1 to skip the leading slash: "/a/b/c" adds "/a" and "/a/b" here, and
    // the whole path after the loop.
    for (size_t slash = folded.find('/', 1); slash != std::string::npos; slash = folded.find('/', slash + 1))
        directories.insert(folded.substr(0, slash));
    directories.insert(folded);
}

// The world is emptied before the arguments are read, so they must not refer to strings inside it.
void FtpWorld::Reset(const std::string& localBase, const std::string& remoteBase, const std::string& pwdReply) {
    *this = FtpWorld{};
    local.MakeAll(localBase);
    local.current = Fold(localBase);
    remote.MakeAll(remoteBase);
    remote.current = Fold(remoteBase);
    remoteReply = pwdReply;
}

namespace {

// Measures the path as given, before folding, so names that ".." would cancel count too. An empty
// path passes; the callers refuse it themselves.
bool NamesFit(const std::string& path) {
    if (path.size() > kPathMax)
        return false;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash - start > kNameMax)
            return false;
        start = slash + 1;
    }
    return true;
}

// Creates one directory whose parent exists, as mkdir does.
bool CreateIn(FakeTree& tree, const char* path, std::vector<std::string>* created) {
    if (!path || !*path || !NamesFit(path))
        return false;
    std::string absolute = tree.Resolve(path);
    size_t slash = absolute.find_last_of('/');
    // For "/x" the last slash is at 0 and the substring would be empty, hence the explicit root.
    std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
    if (!tree.directories.count(parent) || tree.directories.count(absolute) || tree.files.count(absolute))
        return false;
    tree.directories.insert(absolute);
    if (created)
        created->push_back(absolute);
    return true;
}

// A failed change leaves the current directory as it was.
bool ChangeIn(FakeTree& tree, const char* path) {
    if (!path || !*path || !NamesFit(path) || !tree.Exists(path))
        return false;
    tree.current = tree.Resolve(path);
    return true;
}

}  // namespace

}  // namespace k7fuzz

namespace k7sys {

using k7fuzz::World;

// Success returns the length without the terminator, failure the size needed with it: for "/a" a
// buffer of 3 gives 2, while a buffer of 2 stays untouched and gives 3.
DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    const std::string& current = World().local.current;
    if (current.size() + 1 > length)
        return static_cast<DWORD>(current.size() + 1);
    std::memcpy(buffer, current.c_str(), current.size() + 1);
    return static_cast<DWORD>(current.size());
}

BOOL SetCurrentDirectoryA(const char* path) { return k7fuzz::ChangeIn(World().local, path); }

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES*) {
    return k7fuzz::CreateIn(World().local, path, &World().localCreated);
}

HINTERNET InternetOpenA(const char*, DWORD, const char*, const char*, DWORD) { return &k7fuzz::g_Session; }

HINTERNET InternetConnectA(HINTERNET, const char*, INTERNET_PORT, const char*, const char*, DWORD, DWORD, ULONG_PTR) {
    return &k7fuzz::g_Connection;
}

BOOL InternetCloseHandle(HINTERNET) { return 1; }

// The reply's text as the server sent it; the real layer takes it from a 257 reply the same way.
BOOL FtpGetCurrentDirectoryA(HINTERNET, char* directory, DWORD* length) {
    const std::string& text = World().remoteReply;
    // A reply of 5 characters with *length 5 fails and sets *length to 6; with room it succeeds
    // and sets 5.
    if (!length || text.size() + 1 > *length) {
        if (length)
            *length = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copies by size, so null bytes inside the reply reach the caller too.
    std::memcpy(directory, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size());
    return 1;
}

BOOL FtpSetCurrentDirectoryA(HINTERNET, const char* directory) { return k7fuzz::ChangeIn(World().remote, directory); }

BOOL FtpCreateDirectoryA(HINTERNET, const char* directory) {
    // Only local creations are recorded, so no list is passed.
    return k7fuzz::CreateIn(World().remote, directory, nullptr);
}

// The remote tree is left unchanged.
BOOL FtpDeleteFileA(HINTERNET, const char* file) { return file && *file; }

// The download lands in the local current directory under the name given; as on a real disk, a
// name that is a directory ("." and ".." among them) cannot be written.
BOOL FtpGetFileA(HINTERNET, const char* remoteFile, const char* localFile, BOOL, DWORD, DWORD, ULONG_PTR) {
    // The remote name is only checked for null; no remote file is looked up.
    if (!remoteFile || !localFile || !*localFile || !k7fuzz::NamesFit(localFile))
        return 0;
    std::string name = localFile;
    name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    std::string target = World().local.Resolve(localFile);
    // The last name is tested as written because folding hides it: "a/" would resolve to "/a"
    // under root and pass for a file.
    if (name.empty() || name == "." || name == ".." || World().local.directories.count(target))
        return 0;
    size_t slash = target.find_last_of('/');
    // A download creates no directories; its parent must exist.
    if (!World().local.directories.count(slash == 0 ? "/" : target.substr(0, slash)))
        return 0;
    World().local.files.insert(target);
    // A repeated download is listed again here, while the set above holds the path once.
    World().localFiles.push_back(target);
    return 1;
}

HINTERNET FtpOpenFileA(HINTERNET, const char*, DWORD, DWORD, ULONG_PTR) { return nullptr; }

// Every listing is empty: the null handle comes with the code for no more files.
HINTERNET FtpFindFirstFileA(HINTERNET, const char*, WIN32_FIND_DATAA*, DWORD, ULONG_PTR) {
    SetLastError(ERROR_NO_MORE_FILES);
    return nullptr;
}

BOOL InternetReadFile(HINTERNET, void*, DWORD, DWORD* done) {
    // The count is zeroed even though the call fails, so a caller that reads it finds no bytes
    // moved.
    if (done)
        *done = 0;
    return 0;
}

BOOL InternetWriteFile(HINTERNET, const void*, DWORD, DWORD* done) {
    if (done)
        *done = 0;
    return 0;
}

// Options reach no server here; the clock stands still, so a call's time limit never runs out.
BOOL InternetSetOptionA(HINTERNET, DWORD, void*, DWORD) { return 1; }

DWORD GetTickCount() { return 0; }

namespace {
DWORD g_LastError;  // the fuzz program runs on one thread
}  // namespace

void SetLastError(DWORD code) { g_LastError = code; }

DWORD GetLastError() { return g_LastError; }

}  // namespace k7sys
