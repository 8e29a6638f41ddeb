// k7MD5: MD5 digests (for integrity checks of transferred files, not for security).
#pragma once
#include <cstddef>
#include "k7Export.h"
#include "k7Types.h"

class K7BASE_API k7MD5 {
public:
    // Writes the MD5 digest of length bytes at data into digest.
    static void Gen(const void* data, std::size_t length, UINT128* digest);
    // Writes the digest as 32 lowercase hex digits and a NUL (text must hold 33 characters).
    static void GetMD5String(char* text, const UINT128* digest);
};
