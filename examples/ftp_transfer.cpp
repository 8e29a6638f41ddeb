// ftp_transfer: downloads or uploads one file with k7NetworkFTP.
//
//   K7_FTP_PASSWORD=secret ftp_transfer HOST PORT USER get|put PATH
//
// get: the server's PATH (relative to the login directory) arrives at PATH under the current
// directory; put: the local PATH goes to PATH under the login directory. Missing directories are
// made on the way on either side. USER "-" is the anonymous account. The password comes from the
// environment so that it never shows in the process list.
// Exit status: 0 when the file moved, 1 when the login or the transfer failed (the cause is
// printed), 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "k7Base/k7Net.h"
#include "k7ExampleArgs.h"
#include "k7Network/k7Network.h"

namespace {

const char* kUsage = "K7_FTP_PASSWORD=... ftp_transfer HOST PORT(1-65535) USER|- get|put PATH";

int Fail(const char* what) {
    int code = k7Net::GetLastError();
    std::fprintf(stderr, "ftp_transfer: %s: %s (code %d)\n", what, k7NetworkErrorText(code), code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* args[5] = {};
    k7example::ParseArgs(argc, argv, kUsage, nullptr, 0, args, 5);
    char* end = nullptr;
    long port = std::strtol(args[1], &end, 10);
    if (end == args[1] || *end != '\0' || port < 1 || port > 65535)
        k7example::UsageError(argv[0], kUsage, "PORT wants a whole number from 1 to 65535, not ", args[1]);
    if (std::strcmp(args[3], "get") != 0 && std::strcmp(args[3], "put") != 0)
        k7example::UsageError(argv[0], kUsage, "the action is get or put, not ", args[3]);
    const char* host = args[0];
    const char* user = std::strcmp(args[2], "-") != 0 ? args[2] : nullptr;  // null: anonymous
    const char* password = std::getenv("K7_FTP_PASSWORD");                  // null: empty
    const char* path = args[4];
    bool get = std::strcmp(args[3], "get") == 0;

    k7NetworkRegisterMetas();
    k7NetworkFTP* ftp = k7NetworkFTP::_NewObject();
    int result = 0;
    if (!ftp->Create(host, static_cast<int>(port), user, password, FTP_FLAG_STAY_CONNECTED | FTP_FLAG_GET_REMOTE_DIR))
        result = Fail("cannot log in");
    else if (!(get ? ftp->DownLoadFile(path, path) : ftp->UploadFile(path, path)))
        result = Fail(get ? "get failed" : "put failed");
    else
        std::printf("%s %s: done (%s)\n", args[3], path, get ? "whole file" : ftp->getLog());
    ftp->DisConnect();
    ftp->Release();
    return result;
}
