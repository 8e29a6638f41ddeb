// The FTP layer's reading of a hostile server's texts: the 257 reply to PWD, directory listings
// (MLSD facts and NLST names) and the wildcard match of a find.
// Properties: a listing's lines hold no line feed and none is empty; an MLSD entry's name is the
// line's text after its facts (handed out cut to the name field, terminated); an MLSD line made of a kind,
// a size, other facts and a name reads back as them; NLST keeps the name after the last "/"; a directory quoted into a 257 reply (quotes
// doubled) comes back unchanged; a name without wildcards matches itself and "*" every name that
// does not start with ".".
#include <cstring>

#include "k7FuzzSupport.h"
#include "sys/inet/k7sysFtpListing.h"

namespace {

using k7fuzz::Check;

// Any line: the name that comes out is the line's text after its facts, and hands out terminated.
void CheckMlsdLine(const std::string& line) {
    k7sys::FtpEntry entry;
    if (!k7sys::ParseMlsdLine(line, &entry))
        return;
    Check(entry.name == line.substr(line.find(' ') + 1), "the name is the text after the facts");
    k7sys::WIN32_FIND_DATAA data = k7sys::FindDataOf(entry);
    Check(strnlen(data.cFileName, sizeof data.cFileName) < sizeof data.cFileName, "the name is terminated");
    Check(entry.name.compare(0, std::strlen(data.cFileName), data.cFileName) == 0, "the handed-out name is its start");
}

// A line made of a kind, a size, other facts and a name reads back as what it was made of.
void CheckMlsdRoundTrip(FuzzedDataProvider& input) {
    bool directory = input.ConsumeBool();
    uint64_t size = input.ConsumeIntegral<uint64_t>();
    std::string other = input.ConsumeRandomLengthString(40);  // an unknown fact
    std::string name = input.ConsumeRandomLengthString(300);
    auto clean = [](std::string text, const char* drop) {
        for (char& c : text)
            c = std::strchr(drop, c) || c == '\0' ? '_' : c;
        return text;
    };
    name = clean(name, "\r\n");
    if (name.empty() || name == "." || name == "..")
        return;
    std::string line = std::string(input.ConsumeBool() ? "Type=" : "type=") + (directory ? "dir" : "file") +
                       ";x-" + clean(other, "; =\r\n") + "=1;size=" + std::to_string(size) + "; " + name;
    k7sys::FtpEntry entry;
    Check(k7sys::ParseMlsdLine(line, &entry), "a made line reads");
    Check(((entry.attributes & k7sys::FILE_ATTRIBUTE_DIRECTORY) != 0) == directory, "the kind comes back");
    Check(entry.size == size, "the size comes back");
    Check(entry.name == name, "the name comes back whole");
}

void CheckListing(const std::string& text) {
    size_t total = 0;
    k7sys::ForEachLine(text, [&](const std::string& line) {
        Check(!line.empty() && line.find('\n') == std::string::npos, "a line holds no line feed");
        total += line.size();
        CheckMlsdLine(line);
        std::string last = k7sys::LastSegment(line);
        Check(last.find('/') == std::string::npos && line.size() >= last.size() &&
                  line.compare(line.size() - last.size(), std::string::npos, last) == 0,
              "NLST keeps the name after the last slash");
        return true;
    });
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
        Check(k7sys::NameMatches(name, name), "a name matches itself");
    Check(k7sys::NameMatches("*", name) == (name[0] != '.'), "\"*\" matches names not starting with \".\"");
    Check(k7sys::NameMatches("", name), "an empty pattern matches every name");
    k7sys::NameMatches(pattern, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string pattern = input.ConsumeRandomLengthString(64);
    std::string name = input.ConsumeRandomLengthString(64);
    std::string directory = input.ConsumeRandomLengthString(300);
    CheckMlsdRoundTrip(input);
    std::string text = input.ConsumeRemainingBytesAsString();
    CheckMatch(pattern.c_str(), name.c_str());
    CheckDirectoryReply(directory, text.substr(0, text.find('\n')));
    CheckListing(text);
    return 0;
}
