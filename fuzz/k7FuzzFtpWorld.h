// An in-memory stand-in for the FTP class's platform: a local disk (directories, files written by
// downloads, the process's current directory) and an FTP server (directories, working directory,
// the text it answers to PWD). The fuzz program links the FTP class's source against it instead
// of the platform layer, so a walk over hostile paths touches no real disk and no network.
//
// Paths are resolved as the system would (relative to the current directory, "." and ".."
// folded; ".." at the root stays there). The world is one global, reset for each input;
// single-threaded.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace k7fuzz {

struct FakeTree {
    std::set<std::string> directories{"/"};
    std::set<std::string> files;
    std::string current = "/";

    std::string Resolve(const std::string& path) const;  // absolute and folded
    bool Exists(const std::string& path) const { return directories.count(Resolve(path)) != 0; }
    // Creates the directory and every missing one above it.
    void MakeAll(const std::string& absolute);
};

struct FtpWorld {
    FakeTree local;
    FakeTree remote;
    std::string remoteReply;                 // the server's answer to PWD, as it sent it
    std::vector<std::string> localCreated;   // absolute paths, in order
    std::vector<std::string> localFiles;     // absolute paths of downloaded files, in order

    void Reset(const std::string& localBase, const std::string& remoteBase, const std::string& pwdReply);
};

FtpWorld& World();

// Folds "." and ".." out of an absolute path; one "/" between names, none at the end.
std::string Fold(const std::string& absolute);
// True when path is base or lies below it.
bool IsWithin(const std::string& path, const std::string& base);

}  // namespace k7fuzz
