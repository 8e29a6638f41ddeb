// download: fetches a URL into a file with k7NetworkHTTP, one chunk per step of a host loop,
// printing a progress line (bytes, percent, rate).
//
//   download URL FILE [--quiet]
//
// The bytes go to FILE.part, which becomes FILE only when the download is whole: a failed
// download leaves no file behind and an older FILE as it was. A server that cannot be reached
// or a URL that is not valid fails at once, without the restarts meant for a stalled transfer.
// Exit status: 0 when the file arrived whole, 1 when the download failed (the cause is printed),
// 2 for a bad command line.
#include <k7Network/k7Network.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "k7CommandLine.h"

namespace {

void PrintProgress(k7NetworkHTTP* http, double seconds) {
    unsigned got = http->getRecvSize(), total = http->getFileSize();
    double percent = total ? 100.0 * got / total : 0.0;
    std::fprintf(stderr, "\r%10u / %10u bytes  %5.1f%%  %8.2f MB/s", got, total, percent,
                 seconds > 0 ? got / seconds / 1e6 : 0.0);
}

// Runs the download into path; the final state (HTTP_STATE_DOWNLOAD_DONE on success).
int Download(k7NetworkHTTP* http, char* url, char* path, bool quiet, int* started) {
    auto start = std::chrono::steady_clock::now();
    *started = http->DownStart(url, path);  // -1 no session, -3 no local file
    if (*started < 0)
        return HTTP_STATE_DOWNLOAD_FAILED;
    // A request that cannot reach the server fails now; restarts are for transfers that stall.
    if (!http->SendRequestGet(url)) {
        http->Cancel();
        return HTTP_STATE_DOWNLOAD_FAILED;
    }
    int state = http->GetState();
    auto lastPrint = start;
    while (state == HTTP_STATE_DOWNLOADING) {
        state = http->DownFile();  // a real host would also draw its frame here
        auto now = std::chrono::steady_clock::now();
        if (!quiet && (now - lastPrint > std::chrono::milliseconds(200) || state != HTTP_STATE_DOWNLOADING)) {
            PrintProgress(http, std::chrono::duration<double>(now - start).count());
            lastPrint = now;
        }
    }
    if (!quiet)
        std::fprintf(stderr, "\n");
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    const char* urlArg = nullptr;
    const char* fileArg = nullptr;
    k7cli::CommandLine commandLine("download",
                                   "Fetches URL into FILE with k7NetworkHTTP, printing a progress line. The bytes go to\n"
                                   "FILE.part, which becomes FILE only when the download is whole.\n",
                                   "exit status: 0 when the file arrived whole, 1 when the download failed (the cause\n"
                                   "is printed), 2 for a bad command line.\n");
    commandLine.Positional("URL", &urlArg, "http:// or https:// address to fetch");
    commandLine.Positional("FILE", &fileArg, "local file to write");
    commandLine.Flag("quiet", &quiet, "no progress line, only the result");
    commandLine.ParseOrExit(argc, argv);
    std::string url = urlArg, file = fileArg, partial = file + ".part";

    k7NetworkRegisterMetas();
    k7NetworkHTTP* http = k7NetworkHTTP::_NewObject();
    // 3 session retries 1 s apart, 3 restarts after 10 s without data, 256 KiB chunks.
    http->CreateMethod(3, 1000, 3, 10000, 256 * 1024);
    auto start = std::chrono::steady_clock::now();
    int started = 0;
    int state = Download(http, url.data(), partial.data(), quiet, &started);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsigned bytes = http->getRecvSize();
    int code = http->GetLastErrorCode(), fileError = http->GetFileError();
    std::string text = http->GetLastErrorString();
    http->Release();  // closes the local file

    if (state == HTTP_STATE_DOWNLOAD_DONE && std::rename(partial.c_str(), file.c_str()) == 0) {
        std::printf("done: %u bytes in %.3f s (%.2f MB/s)\n", bytes, seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
        return 0;
    }
    std::remove(partial.c_str());
    const char* cause = started == -3                    ? "the local file could not be created"
                        : state == HTTP_STATE_DOWNLOAD_DONE ? "the finished file could not be renamed"
                        : code != 0                      ? k7NetworkErrorText(code)
                        : fileError != 0                 ? k7NetworkErrorText(fileError)
                                                         : "no data in time";
    std::fprintf(stderr, "download: %s failed: %s (%s, code %d, file error %d)\n", url.c_str(), cause,
                 text.empty() ? "-" : text.c_str(), code, fileError);
    return 1;
}
