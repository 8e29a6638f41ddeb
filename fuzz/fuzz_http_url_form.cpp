// The HTTP class's URL parsing and form building, on fuzz-chosen URLs and argument tables.
// Properties: every piece lands inside its field, terminated (ASan: each field is a heap block of
// exactly the field's size); a URL is either refused (every piece empty, port 0) or gives a host
// without "/", "@" or white space and a path that is empty or "/"-led; a plain
// "scheme://host[:port][/path]" URL with a lower-case name for host comes back piece by piece, with
// the scheme's default port (443 for https in any case, else 80) when none is given, or is refused
// when its scheme is longer than the URL parser reads (40 letters); a form whose
// arguments fit is "name=value" joined by "&", in order; an MD5 text is 32 hex digits.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "k7FuzzSupport.h"
#include "k7Network/k7NetworkHTTP.h"

namespace {

using k7fuzz::Check;
constexpr int kPiece = k7NetworkHTTP::kUrlPieceSize;
constexpr int kText = k7NetworkHTTP::kTextSize;
constexpr size_t kLongestScheme = 40;  // libcurl's URL parser reads no longer scheme

class ProbedHTTP : public k7NetworkHTTP {
public:
    const char* PostData() const { return m_szPostData; }
};

bool Terminated(const char* field, int size) { return strnlen(field, static_cast<size_t>(size)) < static_cast<size_t>(size); }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) &&
           std::equal(a.begin(), a.end(), b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// "scheme://host[:port][/path]" with a scheme of letters, a host of lower-case letter labels
// joined by ".", a port of 1 to 5 digits from 1 to 65535 (port -1 when none is given) and a path of
// letters, digits and "/._-".
struct PlainUrl {
    std::string scheme, host, path;
    int port = -1;

    static bool Only(const std::string& text, const char* allowed) {
        return std::all_of(text.begin(), text.end(), [&](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(allowed, c) != nullptr;
        });
    }

    bool Parse(const std::string& url) {
        size_t colon = url.find("://");
        if (colon == std::string::npos || colon == 0)
            return false;
        scheme = url.substr(0, colon);
        if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            return false;
        if (EqualsIgnoringCase(scheme, "file"))  // libcurl reads a file URL's host its own way
            return false;
        size_t hostStart = colon + 3;
        size_t slash = url.find('/', hostStart);
        std::string authority = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
        path = slash == std::string::npos ? "" : url.substr(slash);
        if (!Only(path, "/._-"))
            return false;
        size_t portColon = authority.find(':');
        host = authority.substr(0, portColon);
        bool labels = !host.empty() && host.front() != '.' && host.back() != '.' && host.find("..") == std::string::npos;
        if (!labels || !std::all_of(host.begin(), host.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.'; }))
            return false;
        if (portColon == std::string::npos)
            return true;
        std::string digits = authority.substr(portColon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(digits);
        return port >= 1 && port <= 65535;
    }
};

void CheckUrl(ProbedHTTP& http, const std::string& url) {
    auto scheme = std::make_unique<char[]>(kPiece);
    auto host = std::make_unique<char[]>(kPiece);
    auto path = std::make_unique<char[]>(kPiece);
    std::string text = url;
    unsigned short port = 0;
    http.ParseURL(text.data(), scheme.get(), host.get(), port, path.get());
    Check(text == url, "the URL is left as it was");
    Check(Terminated(scheme.get(), kPiece) && Terminated(host.get(), kPiece) && Terminated(path.get(), kPiece),
          "pieces terminated inside their fields");
    if (!host[0]) {
        Check(!scheme[0] && !path[0] && port == 0, "a refused URL gives no pieces");
    } else {
        Check(std::strpbrk(host.get(), "/@ \t\r\n") == nullptr, "no slash, user information or space in the host");
        Check(!path[0] || path[0] == '/', "a path starts with a slash");
    }
    PlainUrl plain;
    if (url.size() < static_cast<size_t>(kPiece) && plain.Parse(url) && plain.scheme.size() > kLongestScheme) {
        Check(!host[0], "a scheme longer than the URL parser reads is refused");
    } else if (url.size() < static_cast<size_t>(kPiece) && plain.Parse(url)) {
        Check(EqualsIgnoringCase(plain.scheme, scheme.get()), "plain URL: scheme");
        Check(plain.host == host.get(), "plain URL: host");
        Check(plain.path == path.get(), "plain URL: path");
        if (plain.port >= 0)
            Check(plain.port == port, "plain URL: port");
        else
            Check(port == (EqualsIgnoringCase(plain.scheme, "https") ? 443 : 80), "plain URL: the scheme's default port");
    }
}

void CheckForm(ProbedHTTP& http, FuzzedDataProvider& input) {
    http.ResetArguments();
    std::string joined;
    int accepted = 0;
    bool modelled = true;  // every argument within the fields and the count: the form is known
    int count = input.ConsumeIntegralInRange<int>(0, k7NetworkHTTP::kMaxArguments + 4);
    for (int i = 0; i < count; ++i) {
        std::string name = input.ConsumeRandomLengthString(300);
        name = name.c_str();
        std::string value;
        if (input.ConsumeBool()) {
            int number = input.ConsumeIntegral<int>();
            value = std::to_string(number);
            http.AddArgument(name.data(), number);
        } else {
            value = input.ConsumeRandomLengthString(300);
            value = value.c_str();
            http.AddArgument(name.data(), value.data());
        }
        if (name.size() >= static_cast<size_t>(kText) || value.size() >= static_cast<size_t>(kText) ||
            accepted >= k7NetworkHTTP::kMaxArguments) {
            modelled = false;
            continue;
        }
        joined += (accepted ? "&" : "") + name + "=" + value;
        ++accepted;
    }
    http.SetUpPostArguments();
    Check(Terminated(http.PostData(), kPiece), "form text terminated inside its field");
    if (modelled && joined.size() < static_cast<size_t>(kPiece))
        Check(joined == http.PostData(), "the form is the arguments joined");
    else if (modelled)
        Check(joined.compare(0, std::strlen(http.PostData()), http.PostData()) == 0, "a form that does not fit is never garbled");
}

void CheckDigest(ProbedHTTP& http, const std::string& text) {
    auto out = std::make_unique<char[]>(33);
    std::string copy = text;
    http.ConvertMD5(out.get(), copy.data());
    Check(std::strlen(out.get()) == 32, "digest text is 32 characters");
    for (int i = 0; i < 32; ++i)
        Check(std::isxdigit(static_cast<unsigned char>(out[i])) != 0, "digest text is hex");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    ProbedHTTP http;
    for (int i = 0; i < 4 && input.remaining_bytes() > 0; ++i) {
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: {
                std::string url = input.ConsumeRandomLengthString(3 * kPiece);
                CheckUrl(http, url.c_str());
                break;
            }
            case 1: CheckForm(http, input); break;
            case 2: CheckDigest(http, input.ConsumeRandomLengthString(200).c_str()); break;
        }
    }
    return 0;
}
