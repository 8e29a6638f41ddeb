/*
 * Wraps the C string functions and adds bounded copies that report truncation and a cut that keeps
 * UTF-8 characters whole.
 */
#include "k7Base/k7String.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char* k7String::Copy(char* dst, const char* src) { return std::strcpy(dst, src); }

char* k7String::Concat(char* dst, const char* src) { return std::strcat(dst, src); }

int k7String::NCopy(char* dst, const char* src, std::size_t n) {
    if (n == 0)
        return 0;
    std::size_t len = std::strlen(src);
    // Leaves room for the terminator: with n = 4, "abc" fits and returns 1, while "abcd" is cut to
    // "abc" and returns 0.
    std::size_t take = len < n ? len : n - 1;
    std::memmove(dst, src, take);
    dst[take] = 0;
    return take == len ? 1 : 0;
}

int k7String::NConcat(char* dst, const char* src, std::size_t n) {
    std::size_t used = strnlen(dst, n);
    // No terminator within n bytes, so dst is left as it is.
    if (used >= n)
        return 0;
    return NCopy(dst + used, src, n - used);
}

std::size_t k7String::Utf8CutLength(const char* text, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t lead = length;
    while (lead > 0 && length - lead < 4 && (bytes[lead - 1] & 0xC0) == 0x80)
        --lead;  // back over continuation bytes to the character's first byte
    if (lead == 0 || length - lead >= 4)
        return length;
    unsigned char first = bytes[lead - 1];
    // For the bytes 61 E2 82 with length 3, lead stops at 2 and size is 3; the character would end
    // at 4, so the result is 1.
    std::size_t size = first < 0xC0 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF8 ? 4 : 1;
    return lead - 1 + size > length ? lead - 1 : length;
}

int k7String::Length(const char* s) { return static_cast<int>(std::strlen(s)); }

int k7String::Compare(const char* a, const char* b) { return std::strcmp(a, b); }

int k7String::NCompare(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n); }

int k7String::ToInt(const char* s) { return s ? std::atoi(s) : 0; }

int k7String::Format(char* dst, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(dst, size, format, args);
    va_end(args);
    // A result of size or more means the text was cut.
    return n;
}
