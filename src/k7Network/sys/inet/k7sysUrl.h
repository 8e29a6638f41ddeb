// The one URL parser of the internet layer and the HTTP class: libcurl's URL API, so that the
// server a URL names is the same for a form (split here into host, port and path) as for a GET
// (opened by libcurl from the whole URL).
//
// A URL is refused, never guessed at, when libcurl does not take it, when it carries user
// information ("user:password@" before the host: where it ends is where two parsers disagree),
// an IPv6 zone, or port 0. A plain value; any thread.
#pragma once
#include <string>

#include "sys/inet/k7sysInternet.h"

namespace k7sys {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // an IPv6 address in brackets
    int port = -1;       // -1: none named
    std::string path;    // path, "?query" and "#fragment" as written; "" when the URL names none
    std::string normal;  // the whole URL in libcurl's form
};

// Splits url. With defaultHttp, a URL without a scheme is read as http (libcurl guesses where
// the scheme ends); without it, such a URL is refused. ERROR_SUCCESS, ERROR_INTERNET_INVALID_URL
// or ERROR_NOT_ENOUGH_MEMORY.
DWORD SplitUrl(const char* url, bool defaultHttp, UrlParts* parts);

}  // namespace k7sys
