// The head of an HTTP response as libcurl hands it over: one header line per call (line end
// included), a block per response (interim 1xx answers and redirects that are followed come
// first), each block ending with an empty line. Keeps the status, its text and the raw lines
// of the latest block, and tells when the final block is complete.
//
// A plain value owned by its request; one thread at a time.
#pragma once
#include <string>

namespace k7sys {

struct HttpResponseHead {
    int status = 0;
    std::string statusText;  // without the line end
    std::string headerText;  // the latest block's lines as received, status line first
    bool location = false;   // the latest block names a Location
    bool complete = false;   // a final block (not 1xx, not a followed redirect) has ended

    // followRedirects: libcurl follows a 3xx that names a Location, so that block is not final.
    void TakeLine(const std::string& line, bool followRedirects);
};

}  // namespace k7sys
