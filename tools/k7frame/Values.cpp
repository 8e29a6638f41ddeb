/*
 * Turns option text into numbers, durations and bytes, and loads files or standard input into a
 * string. The number parsers convert first and then refuse leftover characters, so "5s" fails
 * instead of giving 5. Results come back through out; ReadWholeFile alone also reports a cause, as
 * an errno value.
 */
#include "Values.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace k7frame {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull itself would skip leading blanks and take a sign, turning "-1" into a huge value,
    // so the first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    // Overflow shows up only in errno, which a successful call does not reset.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);  // base 0: 0x hex, else decimal
    if (errno != 0 || *end != '\0' || value > max)
        return false;
    if (text.size() > 1 && text[0] == '0' && std::isdigit(static_cast<unsigned char>(text[1])))
        return false;  // no octal surprises: "010" is refused rather than read as 8
    *out = value;
    return true;
}

bool ParseSeconds(const std::string& text, double* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Written as a negation so that NaN fails too; the upper bound, 31536000 seconds, also stops
    // infinity.
    if (*end != '\0' || !(value >= 0) || value > 86400.0 * 365)
        return false;
    *out = value;
    return true;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ParseHexBytes(const std::string& text, std::string* out) {
    out->clear();
    int high = -1;  // the first digit of a byte still waiting for its second
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit >= 0) {
            if (high < 0) {
                high = digit;
            } else {
                // For "1f", high is 1 and digit 15, giving 1 << 4 | 15 = 31.
                out->push_back(static_cast<char>(high << 4 | digit));
                high = -1;
            }
        } else if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '-') {
            if (high >= 0)
                return false;  // a lone digit: "1 02" is not a byte stream
        } else {
            return false;
        }
    }
    // An odd digit left at the end fails; empty text succeeds with no bytes.
    return high < 0;
}

bool ReadWholeFile(const std::string& path, std::string* out, int* error) {
    int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    out->clear();
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) != 0) {
        // A signal can interrupt a read before data arrives; that is retried, not treated as an
        // error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        out->append(buffer, static_cast<size_t>(got));
    }
    *error = got < 0 ? errno : 0;
    // The error is stored before close, which may change errno; standard input stays open.
    if (fd != STDIN_FILENO)
        ::close(fd);
    return got == 0;
}

}  // namespace k7frame
