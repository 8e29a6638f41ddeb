#include "sys/inet/k7sysUrl.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace k7sys {

namespace {

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; false when the URL has none.
bool GetPart(CURLU* u, CURLUPart what, std::string* out) {
    char* text = nullptr;
    if (curl_url_get(u, what, &text, 0) != CURLUE_OK)
        return false;
    if (out)
        *out = text;
    curl_free(text);
    return true;
}

CURLUcode SetUrl(CURLU* u, const char* url, bool defaultHttp) {
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url, kParseFlags);
    if (rc == CURLUE_OK || !defaultHttp || rc == CURLUE_OUT_OF_MEMORY)
        return rc;
    // No scheme: libcurl tells where the host begins; the scheme is http whatever it guesses.
    rc = curl_url_set(u, CURLUPART_URL, url, kParseFlags | CURLU_GUESS_SCHEME);
    return rc == CURLUE_OK ? curl_url_set(u, CURLUPART_SCHEME, "http", 0) : rc;
}

// "http://host" and "http://host/" are the same request; the path stays empty for the first, as
// written, when nothing follows the host.
bool NamesNoPath(const char* url) {
    const char* rest = std::strstr(url, "://");
    return std::strchr(rest ? rest + 3 : url, '/') == nullptr;
}

}  // namespace

DWORD SplitUrl(const char* url, bool defaultHttp, UrlParts* parts) {
    UrlHandle u(curl_url());
    if (!u)
        return ERROR_NOT_ENOUGH_MEMORY;
    CURLUcode rc = SetUrl(u.get(), url ? url : "", defaultHttp);
    if (rc == CURLUE_OUT_OF_MEMORY)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (rc != CURLUE_OK)
        return ERROR_INTERNET_INVALID_URL;
    for (CURLUPart refused : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID})
        if (GetPart(u.get(), refused, nullptr))
            return ERROR_INTERNET_INVALID_URL;
    UrlParts p;
    std::string port, query, fragment;
    if (!GetPart(u.get(), CURLUPART_SCHEME, &p.scheme) || !GetPart(u.get(), CURLUPART_HOST, &p.host) ||
        !GetPart(u.get(), CURLUPART_PATH, &p.path) || !GetPart(u.get(), CURLUPART_URL, &p.normal))
        return ERROR_INTERNET_INVALID_URL;
    if (GetPart(u.get(), CURLUPART_PORT, &port)) {
        p.port = std::atoi(port.c_str());  // libcurl took it: 0 to 65535
        if (p.port == 0)
            return ERROR_INTERNET_INVALID_URL;
    }
    bool hasQuery = GetPart(u.get(), CURLUPART_QUERY, &query);
    bool hasFragment = GetPart(u.get(), CURLUPART_FRAGMENT, &fragment);
    if (p.path == "/" && !hasQuery && !hasFragment && NamesNoPath(url ? url : ""))
        p.path.clear();
    if (hasQuery)
        p.path += "?" + query;
    if (hasFragment)
        p.path += "#" + fragment;
    *parts = std::move(p);
    return ERROR_SUCCESS;
}

}  // namespace k7sys
