// The FTP class's path joining and directory walks on hostile paths (a server's manifest names
// the files to fetch), over an in-memory disk and server (k7FuzzFtpWorld.h): downloads by path,
// the local and remote directory walks, uploads by remote path, and a hostile answer to PWD.
// Properties: a download's directories and file stay under the local base directory and the
// current directory is the base again afterwards; a plain relative path ("dir/dir/file.ext")
// that fits lands exactly at base/path; no field is written past (ASan). K7_FUZZ_VERBOSE=1 in
// the environment prints each download, to read a finding.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "k7FuzzFtpWorld.h"
#include "k7FuzzSupport.h"
#include "k7Network/k7NetworkFTP.h"

namespace {

using k7fuzz::Check;
using k7fuzz::World;

constexpr char kMissingLocalFile[] = "/nonexistent-k7fuzz-dir/upload.bin";  // the upload stops at opening it
const char* const kRemoteHome = "/home/game";

std::string LocalBase(int choice) {
    static const int lengths[] = {0, 100, 200, 250};  // up to the edge of a 260-character path
    std::string base = "/game";
    if (lengths[choice])
        base += "/" + std::string(static_cast<size_t>(lengths[choice]), 'd');
    return base;
}

// "name/name/file.ext": names of letters, digits, "_" and "-", a dot only in the file's name;
// a directory's name within the class's limit (a longer one is refused: nothing is written).
bool IsPlainRelative(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
        return false;
    size_t last = path.find_last_of('/');
    for (size_t start = 0, slash = path.find('/'); slash != std::string::npos && slash <= last;
         start = slash + 1, slash = path.find('/', start)) {
        if (slash - start >= static_cast<size_t>(k7NetworkFTP::kNameSize))
            return false;
    }
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        bool inName = last == std::string::npos || i > last;
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '/' || (c == '.' && inName)))
            return false;
    }
    size_t dot = path.find('.', last == std::string::npos ? 0 : last + 1);
    return dot != (last == std::string::npos ? 0 : last + 1);  // the file's name is not only an extension
}

void CheckDownloadStaysInBase(const std::string& base, size_t filesBefore) {
    for (const std::string& directory : World().localCreated)
        Check(k7fuzz::IsWithin(directory, base), "a download creates directories only under the base");
    for (size_t i = filesBefore; i < World().localFiles.size(); ++i)
        Check(k7fuzz::IsWithin(World().localFiles[i], base), "a download writes files only under the base");
    Check(World().local.current == base, "the current directory is the base again after a download");
}

void Download(k7NetworkFTP& ftp, FuzzedDataProvider& input, const std::string& base) {
    std::string path = input.ConsumeRandomLengthString(400);
    path = path.c_str();
    size_t filesBefore = World().localFiles.size();
    World().localCreated.clear();
    bool blocked = World().local.directories.count(base + "/" + path) != 0;  // no file can land there
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        blocked = blocked || World().local.files.count(base + "/" + path.substr(0, slash)) != 0;  // nor below a file
    int result;
    if (input.ConsumeBool()) {
        result = ftp.DownLoadFile(path.c_str());
    } else {
        std::string remote = input.ConsumeRandomLengthString(64);
        result = ftp.DownLoadFile(path.c_str(), remote.c_str());
    }
    if (std::getenv("K7_FUZZ_VERBOSE")) {
        std::fprintf(stderr, "download \"%s\" -> %d; files:", path.c_str(), result);
        for (size_t i = filesBefore; i < World().localFiles.size(); ++i)
            std::fprintf(stderr, " %s", World().localFiles[i].c_str());
        std::fprintf(stderr, "\n");
    }
    CheckDownloadStaysInBase(base, filesBefore);
    if (IsPlainRelative(path) && base.size() + 1 + path.size() < static_cast<size_t>(k7NetworkFTP::kPathSize) &&
        !blocked) {
        Check(result == 1 && World().localFiles.size() == filesBefore + 1, "a plain path downloads");
        Check(World().localFiles.back() == base + "/" + path, "a plain path lands at base/path");
    }
}

void WalkLocal(k7NetworkFTP& ftp, FuzzedDataProvider& input, const std::string& base) {
    std::string directory = input.ConsumeRandomLengthString(400);
    directory = directory.c_str();
    World().localCreated.clear();
    ftp.CheckDirectory(directory.c_str());
    if (directory.empty() || directory[0] == '/' || directory[0] == '\\' || directory.find("..") != std::string::npos)
        return;
    for (const std::string& created : World().localCreated)
        Check(k7fuzz::IsWithin(created, base), "a relative walk without \"..\" stays under the current directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string base = LocalBase(input.ConsumeIntegralInRange<int>(0, 3));
    std::string reply = input.ConsumeRandomLengthString(320);
    World().Reset(base, kRemoteHome, reply.c_str());
    k7NetworkFTP ftp;
    unsigned flags = input.ConsumeBool() ? FTP_FLAG_GET_REMOTE_DIR | FTP_FLAG_STAY_CONNECTED : FTP_FLAG_STAY_CONNECTED;
    Check(ftp.Create("127.0.0.1", 21, "user", "pass", flags) == 1, "create on the stand-in");
    for (int step = 0; step < 6 && input.remaining_bytes() > 0; ++step) {
        World().local.current = base;  // each call starts from the base, as after Create
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: Download(ftp, input, base); break;
            case 1: WalkLocal(ftp, input, base); break;
            case 2: {
                std::string remote = input.ConsumeRandomLengthString(400);
                ftp.UploadFile(kMissingLocalFile, remote.c_str());
                break;
            }
            case 3: {
                std::string remote = input.ConsumeRandomLengthString(400);
                ftp.CheckRemoteDir(&World(), remote.c_str());
                break;
            }
        }
    }
    return 0;
}
