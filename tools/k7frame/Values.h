// Reading k7frame's option values: numbers (decimal or 0x hex), seconds, hex byte text, files.
// Each function returns false on a malformed value and leaves *out unspecified.
#pragma once
#include <cstdint>
#include <string>

namespace k7frame {

// A whole decimal or 0x-prefixed hexadecimal number no greater than max.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out);

// A non-negative number of seconds, fractions allowed ("0.5").
bool ParseSeconds(const std::string& text, double* out);

// Pairs of hex digits, optionally separated by white space, ':' or '-' ("01 02 ff", "0102ff").
bool ParseHexBytes(const std::string& text, std::string* out);

// The whole file as bytes; "-" reads standard input. On failure *error is the system's errno.
bool ReadWholeFile(const std::string& path, std::string* out, int* error);


}  // namespace k7frame
