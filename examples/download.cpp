// download: fetches a URL into a file with k7NetworkHTTP, one chunk per step of a host loop,
// printing a progress line (bytes, percent, rate). Usage: download URL FILE [--quiet]
// Exit status 0 when the file arrived whole, 1 when the download failed (the reason is printed).
#include <k7Network/k7Network.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL FILE [--quiet]\n", argv[0]);
        return 2;
    }
    bool quiet = argc > 3 && std::strcmp(argv[3], "--quiet") == 0;
    k7NetworkRegisterMetas();
    k7NetworkHTTP* http = k7NetworkHTTP::_NewObject();
    // 3 session retries 1 s apart, 3 restarts after 10 s without data, 256 KiB chunks.
    http->CreateMethod(3, 1000, 3, 10000, 256 * 1024);

    auto start = std::chrono::steady_clock::now();
    int started = http->DownStart(argv[1], argv[2]);  // -1 no session, -3 no local file
    // On failure the steps restart the download (up to 3 times); an error status fails it at once.
    if (started >= 0 && !http->SendRequestGet(argv[1]) && http->GetState() == HTTP_STATE_DOWNLOADING)
        std::fprintf(stderr, "%s: retrying\n", http->GetLastErrorString());
    int state = http->GetState();
    auto lastPrint = start;
    while (state == HTTP_STATE_DOWNLOADING) {
        state = http->DownFile();  // a real host would also draw its frame here
        auto now = std::chrono::steady_clock::now();
        if (!quiet && (now - lastPrint > std::chrono::milliseconds(200) || state != HTTP_STATE_DOWNLOADING)) {
            double seconds = std::chrono::duration<double>(now - start).count();
            unsigned got = http->getRecvSize(), total = http->getFileSize();
            double percent = total ? 100.0 * got / total : 0.0;
            std::fprintf(stderr, "\r%10u / %10u bytes  %5.1f%%  %8.2f MB/s", got, total, percent,
                         seconds > 0 ? got / seconds / 1e6 : 0.0);
            lastPrint = now;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!quiet)
        std::fprintf(stderr, "\n");
    int result = 0;
    if (state == HTTP_STATE_DOWNLOAD_DONE) {
        std::printf("done: %u bytes in %.3f s (%.2f MB/s)\n", http->getRecvSize(), seconds,
                    seconds > 0 ? http->getRecvSize() / seconds / 1e6 : 0.0);
    } else {
        const char* why = started == -3 ? "the local file could not be created"
                          : http->GetLastErrorString()[0] ? http->GetLastErrorString() : "no data in time";
        std::printf("failed: start %d, file error %d: %s (code %d)\n", started < 0 ? started : 0,
                    http->GetFileError(), why, http->GetLastErrorCode());
        result = 1;
    }
    http->Release();
    return result;
}
