// The FTP layer's reading of a hostile server's texts: the 257 reply to PWD, directory listings
// (MLSD facts and NLST names) and the wildcard match of a find.
// Properties: a listing's lines hold no line end and none is empty; an MLSD entry's name is the
// line's text after its facts (cut to the name field, terminated), its size and kind those its
// facts give; NLST keeps the name after the last "/"; a directory quoted into a 257 reply (quotes
// doubled) comes back unchanged; a name without wildcards matches itself and "*" every name that
// does not start with ".".
#include <cstring>

#include "k7FuzzSupport.h"
#include "sys/k7sysFtpListing.h"

namespace {

using k7fuzz::Check;

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void CheckMlsdLine(const std::string& line) {
    k7sys::WIN32_FIND_DATAA entry{};
    if (!k7sys::ParseMlsdLine(line, &entry))
        return;
    Check(strnlen(entry.cFileName, sizeof entry.cFileName) < sizeof entry.cFileName, "the name is terminated");
    std::string name = line.substr(line.find(' ') + 1);
    name = name.c_str();
    Check(name.compare(0, std::strlen(entry.cFileName), entry.cFileName) == 0 &&
              (std::strlen(entry.cFileName) == name.size() || std::strlen(entry.cFileName) == sizeof entry.cFileName - 1),
          "the name is the text after the facts");
    // The facts as a reader of the format takes them: a "type=dir" makes a directory, the last
    // "size" gives the size.
    std::string facts = line.substr(0, line.find(' '));
    bool directory = false;
    std::string size;
    size_t start = 0;
    while (start < facts.size()) {
        size_t end = facts.find(';', start);
        std::string fact = facts.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? facts.size() : end + 1;
        size_t equals = fact.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = Lower(fact.substr(0, equals)), value = Lower(fact.substr(equals + 1));
        if (key == "type" && value == "dir")
            directory = true;
        else if (key == "size")
            size = value;
    }
    Check(((entry.dwFileAttributes & k7sys::FILE_ATTRIBUTE_DIRECTORY) != 0) == directory, "the kind is the facts'");
    if (!size.empty() && size.size() <= 18 && size.find_first_not_of("0123456789") == std::string::npos) {
        uint64_t got = (uint64_t(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        Check(got == std::stoull(size), "the size is the facts'");
    }
}

void CheckListing(const std::string& text) {
    size_t total = 0;
    for (const std::string& line : k7sys::ListingLines(text)) {
        Check(!line.empty() && line.find('\n') == std::string::npos && line.back() != '\r', "a line has no line end");
        total += line.size();
        CheckMlsdLine(line);
        std::string last = k7sys::LastSegment(line);
        Check(last.find('/') == std::string::npos && line.size() >= last.size() &&
                  line.compare(line.size() - last.size(), std::string::npos, last) == 0,
              "NLST keeps the name after the last slash");
        k7sys::WIN32_FIND_DATAA entry = k7sys::EntryNamed(last);
        Check(strnlen(entry.cFileName, sizeof entry.cFileName) < sizeof entry.cFileName, "the name is terminated");
    }
    Check(total <= text.size(), "lines hold no more than the listing");
}

void CheckDirectoryReply(const std::string& directory, const std::string& line) {
    std::string quoted = "257 \"";
    for (char c : directory)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\" is the current directory";
    std::string parsed;
    Check(k7sys::ParseDirectoryReply(quoted, &parsed) && parsed == directory, "a quoted directory comes back");
    parsed.clear();
    if (k7sys::ParseDirectoryReply(line, &parsed))
        Check(line.compare(0, 4, "257 ") == 0 && parsed.size() < line.size(), "only a 257 reply names a directory");
}

void CheckMatch(const std::string& pattern, const std::string& name) {
    if (name.empty())
        return;
    if (name.find_first_of("*?[\\") == std::string::npos)
        Check(k7sys::NameMatches(name, name.c_str()), "a name matches itself");
    Check(k7sys::NameMatches("*", name.c_str()) == (name[0] != '.'), "\"*\" matches names not starting with \".\"");
    Check(k7sys::NameMatches("", name.c_str()), "an empty pattern matches every name");
    k7sys::NameMatches(pattern, name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string pattern = input.ConsumeRandomLengthString(64);
    std::string name = input.ConsumeRandomLengthString(64);
    std::string directory = input.ConsumeRandomLengthString(300);
    std::string text = input.ConsumeRemainingBytesAsString();
    CheckMatch(pattern.c_str(), name.c_str());
    CheckDirectoryReply(directory, text.substr(0, text.find('\n')));
    CheckListing(text);
    return 0;
}
