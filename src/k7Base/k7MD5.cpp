/*
 * Computes MD5 digests with OpenSSL and turns them into lowercase hex text.
 */
#include "k7Base/k7MD5.h"

#include <openssl/evp.h>

#include <cstdio>

void k7MD5::Gen(const void* data, std::size_t length, UINT128* digest) {
    unsigned int size = sizeof(digest->bytes);
    EVP_Digest(data, length, digest->bytes, &size, EVP_md5(), nullptr);
}

// text needs room for 33 bytes; the high half comes first, so 0x3F gives 3f.
void k7MD5::GetMD5String(char* text, const UINT128* digest) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest->bytes[i] >> 4];
        text[2 * i + 1] = kHex[digest->bytes[i] & 15];
    }
    text[32] = 0;
}
