// The engine's keyed scrambler. BitRotateEncript changes every byte of the buffer (no byte keeps
// its value) with a transform driven by the key and the byte's position; BitRotateDecript with
// the same length and key restores the bytes exactly. Obfuscation, not encryption.
#pragma once
#include <cstdint>
#include "k7Export.h"

// Scrambles length bytes of buffer in place with key.
K7BASE_API void BitRotateEncript(void* buffer, int length, uint32_t key);
// Restores length bytes scrambled by BitRotateEncript with the same key, in place.
K7BASE_API void BitRotateDecript(void* buffer, int length, uint32_t key);
