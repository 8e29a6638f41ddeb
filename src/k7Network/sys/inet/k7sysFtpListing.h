// The texts an FTP server sends that the FTP calls (k7sysFtp.cpp) read: the directory in a 257
// reply, the lines of a directory listing (MLSD facts or NLST names) and the wildcard match of a
// find. Pure functions of their arguments; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "sys/inet/k7sysFtp.h"

namespace k7sys {

// One entry of a listing, kept compact and whole; a find hands it out as a WIN32_FIND_DATAA.
struct FtpEntry {
    std::string name;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    uint64_t size = 0;
};

// The directory named in a 257 reply ("257 "<dir>" ..."; a quote inside is doubled).
bool ParseDirectoryReply(const std::string& line, std::string* directory);
// Calls visit with each non-empty line of text (without its line end, "\n" or "\r\n") while visit
// returns true; false when visit stopped it.
template <typename Visit>
bool ForEachLine(const std::string& text, Visit visit) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && !visit(line))
            return false;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
}
// One MLSD line: "fact=value;fact=value; name". False for the listed directory itself and its
// parent, and for a line without a name.
bool ParseMlsdLine(const std::string& line, FtpEntry* entry);
// The entry as a find hands it out (a name longer than the field is cut, always terminated).
WIN32_FIND_DATAA FindDataOf(const FtpEntry& entry);
// The part of a path after its last "/" (an NLST line may carry the directory).
std::string LastSegment(const std::string& path);
// Whether a find's last part matches a name: "*" and "?" as wildcards, a leading "." matched
// only by a "."; an empty pattern matches every name.
bool NameMatches(const std::string& pattern, const std::string& name);

}  // namespace k7sys
