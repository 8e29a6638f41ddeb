// ftp_transfer: downloads or uploads one file with k7NetworkFTP.
//
//   K7_FTP_PASSWORD=secret ftp_transfer HOST PORT USER get|put PATH
//
// get: the server's PATH (relative to the login directory) arrives at PATH under the current
// directory; put: the local PATH goes to PATH under the login directory. Missing directories are
// made on the way on either side. USER "-" is the anonymous account. The password comes from the
// environment so that it never shows in the process list.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "k7Network/k7Network.h"

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[4], "get") != 0 && std::strcmp(argv[4], "put") != 0)) {
        std::fprintf(stderr, "usage: K7_FTP_PASSWORD=... ftp_transfer HOST PORT USER|- get|put PATH\n");
        return 2;
    }
    const char* user = std::strcmp(argv[3], "-") != 0 ? argv[3] : nullptr;  // null: anonymous
    const char* password = std::getenv("K7_FTP_PASSWORD");                  // null: empty
    const char* path = argv[5];
    bool get = std::strcmp(argv[4], "get") == 0;

    k7NetworkRegisterMetas();
    k7NetworkFTP* ftp = k7NetworkFTP::_NewObject();
    int ok = ftp->Create(argv[1], std::atoi(argv[2]), user, password,
                         FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR);
    if (!ok)
        std::fprintf(stderr, "ftp_transfer: cannot log in to %s:%s\n", argv[1], argv[2]);
    else
        ok = get ? ftp->DownLoadFile(path, path) : ftp->UploadFile(path, path);
    if (ok)
        std::printf("%s %s: done (%s)\n", argv[4], path, get ? "whole file" : ftp->getLog());
    else
        std::fprintf(stderr, "ftp_transfer: %s %s failed\n", argv[4], path);
    ftp->DisConnect();
    ftp->Release();
    return ok ? 0 : 1;
}
