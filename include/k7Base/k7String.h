// k7String: C-string helpers on fixed character fields. Every bounded operation takes the size
// of the destination field and always leaves it NUL-terminated, cutting what does not fit.
#pragma once
#include <cstddef>
#include "k7Export.h"

class K7BASE_API k7String {
public:
    // Unbounded copy/append: only for a source known to fit.
    static char* Copy(char* dst, const char* src);
    // Appends src to the text in dst; returns dst.
    static char* Concat(char* dst, const char* src);
    // Copies at most n - 1 characters of src into dst (a field of n characters) and terminates it.
    // Returns 1 when all of src fitted, 0 when it was cut (n of 0 writes nothing and returns 0).
    static int NCopy(char* dst, const char* src, std::size_t n);
    // Appends src to the text in dst (a field of n characters), cutting what does not fit.
    // Returns 1 when all of src fitted, 0 when it was cut.
    static int NConcat(char* dst, const char* src, std::size_t n);
    // Where to cut a UTF-8 text to at most length bytes without splitting a character: length
    // itself, or the start of the multi-byte character that would be split there. Reads only
    // text[0..length); bytes that are not UTF-8 are treated as whole characters.
    static std::size_t Utf8CutLength(const char* text, std::size_t length);
    // The length of s.
    static int Length(const char* s);
    // 0 for equal; negative or positive as strcmp.
    static int Compare(const char* a, const char* b);
    // As Compare, over at most n characters.
    static int NCompare(const char* a, const char* b, std::size_t n);
    // Decimal text to int (leading blanks and a sign allowed; stops at the first non-digit; 0 for null).
    static int ToInt(const char* s);
    // snprintf into a field of size characters; returns the length the full text would have.
    static int Format(char* dst, std::size_t size, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
};
