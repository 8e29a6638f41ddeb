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
#include "k7CommandLine.h"
#include "k7Network/k7Network.h"

namespace {


int Fail(const char* what) {
    int code = k7Net::GetLastError();
    std::fprintf(stderr, "ftp_transfer: %s: %s (code %d)\n", what, k7NetworkErrorText(code), code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* args[5] = {};
    long port = 0;
    k7cli::CommandLine commandLine(
        "ftp_transfer",
        "Downloads (get) or uploads (put) one file with k7NetworkFTP. get: the server's PATH\n"
        "(relative to the login directory) arrives at PATH under the current directory; put: the\n"
        "local PATH goes to PATH under the login directory. Missing directories are made on either\n"
        "side. The password comes from the environment (K7_FTP_PASSWORD; empty when unset).\n",
        "exit status: 0 when the file moved, 1 when the login or the transfer failed (the cause is\n"
        "printed), 2 for a bad command line.\n");
    commandLine.Positional("HOST", &args[0], "FTP server");
    commandLine.Positional(
        "PORT",
        [&port](const char* value, std::string* problem) {
            char* end = nullptr;
            port = std::strtol(value, &end, 10);
            if (end != value && *end == '\0' && port >= 1 && port <= 65535)
                return true;
            *problem = std::string("PORT wants a whole number from 1 to 65535, not \"") + value + "\"";
            return false;
        },
        "FTP port, 1 to 65535 (usually 21)");
    commandLine.Positional("USER", &args[2], "login name; - for the anonymous account");
    commandLine.Positional(
        "ACTION",
        [&args](const char* value, std::string* problem) {
            args[3] = value;
            if (!std::strcmp(value, "get") || !std::strcmp(value, "put"))
                return true;
            *problem = std::string("the action is get or put, not \"") + value + "\"";
            return false;
        },
        "get or put");
    commandLine.Positional("PATH", &args[4], "the file's path, the same on both sides");
    commandLine.ParseOrExit(argc, argv);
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
