// The HTTP layer's reading of a response head, fed line by line as libcurl hands the lines of a
// hostile server's answer over (line ends kept; redirects followed or not).
// Properties: the raw header text is the latest block exactly as received, from its status
// line on; the status text is that line's text without its line end; a well-formed status line
// ("HTTP/x DDD ...") gives its three-digit code; a head is complete only after an empty line of a
// block with a final status (200 and up, not a redirect being followed).
#include <cctype>
#include <string>

#include "k7FuzzSupport.h"
#include "sys/inet/k7sysHttpResponseHead.h"

namespace {

using k7fuzz::Check;

// The three-digit code of "HTTP/<version> DDD" followed by a space or the line end; -1 else.
int WellFormedStatus(const std::string& line) {
    size_t space = line.find(' ');
    if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || line.size() < space + 4)
        return -1;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return -1;
    }
    char after = line.size() > space + 4 ? line[space + 4] : '\n';
    if (after != ' ' && after != '\r' && after != '\n')
        return -1;
    return std::stoi(line.substr(space + 1, 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    bool follow = data[0] & 1;
    std::string response(reinterpret_cast<const char*>(data) + 1, size - 1);
    k7sys::HttpResponseHead head;
    std::string block;        // the latest block as received
    std::string statusLine;   // its status line
    bool sawStatus = false;
    bool completeExpected = false;
    size_t start = 0;
    while (start < response.size()) {
        size_t end = response.find('\n', start);
        std::string line = response.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        start += line.size();
        bool wasComplete = head.complete;
        head.TakeLine(line, follow);
        if (line.rfind("HTTP/", 0) == 0) {
            block.clear();
            statusLine = line;
            sawStatus = true;
        }
        block += line;
        Check(head.headerText == block, "the raw header text is the latest block as received");
        if (sawStatus) {
            std::string text = statusLine;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            Check(text.size() >= head.statusText.size() &&
                      text.compare(text.size() - head.statusText.size(), std::string::npos, head.statusText) == 0,
                  "the status text is the end of the status line");
            int code = WellFormedStatus(statusLine);
            if (code >= 0)
                Check(head.status == code, "a well-formed status line gives its code");
        }
        if (head.complete && !wasComplete) {
            Check(line == "\r\n" || line == "\n", "a head completes at an empty line");
            Check(head.status >= 200, "a head completes with a final status");
            Check(!(follow && head.status >= 300 && head.status < 400 && head.location),
                  "a followed redirect does not complete the head");
            completeExpected = true;
        }
    }
    Check(head.complete == completeExpected, "completion is never taken back");
    return 0;
}
