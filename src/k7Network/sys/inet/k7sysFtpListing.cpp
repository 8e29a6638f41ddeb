/*
 * Turns the text of FTP replies and listing lines into values, and entries into find data. An MLSD
 * line is cut at its first space into facts and name, and the facts fill an entry. LastSegment and
 * NameMatches work on plain strings, so they serve a bare name as well as a path. Nothing is kept
 * between calls.
 */
#include "sys/inet/k7sysFtpListing.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "sys/os/k7sysFile.h"

namespace k7sys {

bool ParseDirectoryReply(const std::string& line, std::string* directory) {
    if (line.compare(0, 4, "257 ") != 0)
        return false;
    size_t open = line.find('"');
    if (open == std::string::npos)
        return false;
    std::string text;
    // A doubled quote yields one quote and a single one ends the text: 257 "/a""b" gives /a"b.
    // Without a closing quote the result is false and *directory stays untouched.
    for (size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] != '"') {
            text += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            text += '"';
            ++i;
        } else {
            *directory = text;
            return true;
        }
    }
    return false;
}

WIN32_FIND_DATAA FindDataOf(const FtpEntry& entry) {
    WIN32_FIND_DATAA data{};
    data.dwFileAttributes = entry.attributes;
    // The size is split into 32-bit halves: 0x140000000 gives high 1 and low 0x40000000.
    data.nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(entry.size);
    std::snprintf(data.cFileName, sizeof data.cFileName, "%s", entry.name.c_str());
    return data;
}

// Absent facts leave their fields as they were, so pass a fresh entry; on false its name may
// already be set.
bool ParseMlsdLine(const std::string& line, FtpEntry* entry) {
    // Only the first space separates, so "size=5; a b.txt" keeps the name "a b.txt".
    size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size())
        return false;
    entry->name = line.substr(space + 1);
    std::string facts = line.substr(0, space);
    size_t start = 0;
    while (start < facts.size()) {
        size_t end = facts.find(';', start);
        std::string fact = facts.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? facts.size() : end + 1;
        size_t equals = fact.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = fact.substr(0, equals), value = fact.substr(equals + 1);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == "type") {
            if (value == "cdir" || value == "pdir")
                return false;
            if (value == "dir")
                entry->attributes = FILE_ATTRIBUTE_DIRECTORY;
        } else if (key == "size") {
            entry->size = std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    return true;
}

std::string LastSegment(const std::string& path) {
    // A path ending in "/" gives an empty segment, which as a pattern matches every name.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool NameMatches(const std::string& pattern, const std::string& name) {
    if (pattern.empty())
        return true;
    // Exact comparison keeps "[" literal here: "a[1].txt" matches itself, which fnmatch would
    // refuse.
    if (pattern.find_first_of("*?") == std::string::npos)
        return pattern == name;
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

}  // namespace k7sys
