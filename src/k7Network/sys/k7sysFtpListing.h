// The texts an FTP server sends that the FTP calls (k7sysFtp.cpp) read: the directory in a 257
// reply, the lines of a directory listing (MLSD facts or NLST names) and the wildcard match of a
// find. Pure functions of their arguments; any thread.
#pragma once
#include <string>
#include <vector>

#include "k7sysFtp.h"

namespace k7sys {

// The directory named in a 257 reply ("257 "<dir>" ..."; a quote inside is doubled).
bool ParseDirectoryReply(const std::string& line, std::string* directory);
// The non-empty lines of a listing, without their line ends ("\n" or "\r\n").
std::vector<std::string> ListingLines(const std::string& text);
// One MLSD line: "fact=value;fact=value; name". False for the listed directory itself and its
// parent, and for a line without a name.
bool ParseMlsdLine(const std::string& line, WIN32_FIND_DATAA* entry);
// An entry of the given name (a name longer than the field is cut), a file of size 0.
WIN32_FIND_DATAA EntryNamed(const std::string& name);
// The part of a path after its last "/" (an NLST line may carry the directory).
std::string LastSegment(const std::string& path);
// Whether a find's last part matches a name: "*" and "?" as wildcards, a leading "." matched
// only by a "."; an empty pattern matches every name.
bool NameMatches(const std::string& pattern, const char* name);

}  // namespace k7sys
