/*
 * Tracks one response head at a time: a status line starts a block over, a Location line only
 * raises a flag, and the empty line judges the block by its status and that flag.
 */
#include "sys/inet/k7sysHttpResponseHead.h"

#include <strings.h>

#include <cstdlib>

namespace k7sys {

void HttpResponseHead::TakeLine(const std::string& line, bool followRedirects) {
    if (line.rfind("HTTP/", 0) == 0) {
        headerText.clear();
        location = false;
        size_t space = line.find(' ');
        status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
        // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, giving 404 and "Not Found"; without a
        // second space the text stays empty.
        size_t text = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
        statusText = text == std::string::npos ? "" : line.substr(text + 1);
        while (!statusText.empty() && (statusText.back() == '\r' || statusText.back() == '\n'))
            statusText.pop_back();
    } else if (strncasecmp(line.c_str(), "location:", 9) == 0) {
        // curl follows only a Location with a value; a blank one leaves the answer final.
        location = line.find_first_not_of(" \t\r\n", 9) != std::string::npos;
    }
    headerText += line;
    if (line == "\r\n" || line == "\n") {
        // A followed 302 leaves complete unset, whereas a 304 without a Location sets it.
        bool followed = followRedirects && status >= 300 && status < 400 && location;
        if (status >= 200 && !followed)
            complete = true;
    }
}

}  // namespace k7sys
