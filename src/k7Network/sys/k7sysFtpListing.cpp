/*
 * Turns FTP reply and listing text into values the find calls can use. A listing is first cut into
 * lines; an MLSD line then becomes a find entry with its attributes and size, while a bare name
 * goes through LastSegment and EntryNamed. NameMatches decides whether a name fits the pattern
 * asked for. Nothing is kept between calls.
 */
#include "k7sysFtpListing.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "k7sysFile.h"

namespace k7sys {

bool ParseDirectoryReply(const std::string& line, std::string* directory) {
    if (line.compare(0, 4, "257 ") != 0)
        return false;
    // For 257 "/a""b" made, the doubled quote adds one quote and the next single one ends the
    // name, giving /a"b. Without a closing quote the result is false and *directory is left
    // untouched.
    size_t open = line.find('"');
    if (open == std::string::npos)
        return false;
    std::string text;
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

WIN32_FIND_DATAA EntryNamed(const std::string& name) {
    WIN32_FIND_DATAA entry{};
    entry.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    // snprintf cuts a long name to fit and still ends it with a zero byte.
    std::snprintf(entry.cFileName, sizeof entry.cFileName, "%s", name.c_str());
    return entry;
}

bool ParseMlsdLine(const std::string& line, WIN32_FIND_DATAA* entry) {
    // The first space ends the facts, so a name may itself contain spaces: "type=file;size=5; a
    // b.txt" gives "a b.txt".
    size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size())
        return false;
    *entry = EntryNamed(line.substr(space + 1));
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
        // Fact names and values are compared in lower case, so "Type=DIR" is a directory as well.
        // The unsigned char parameter keeps bytes above 127 valid for tolower.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == "type") {
            if (value == "cdir" || value == "pdir")
                return false;
            if (value == "dir")
                entry->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        } else if (key == "size") {
            // The size is split into two 32-bit halves: 5000000000 becomes high 1 and low
            // 705032704. Without a size fact both stay 0.
            unsigned long long size = std::strtoull(value.c_str(), nullptr, 10);
            entry->nFileSizeHigh = static_cast<DWORD>(size >> 32);
            entry->nFileSizeLow = static_cast<DWORD>(size);
        }
    }
    return true;
}

std::vector<std::string> ListingLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string LastSegment(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool NameMatches(const std::string& pattern, const char* name) {
    if (pattern.empty())
        return true;
    // Without a wildcard the name must be equal byte for byte, so "a[1].txt" matches itself;
    // fnmatch would read "[1]" as a set.
    if (pattern.find_first_of("*?") == std::string::npos)
        return pattern == name;
    return fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0;
}

}  // namespace k7sys
