#include "k7Base/k7BitRotate.h"

// Each byte b at position i is mapped through f(b) = h^-1(h(b) + c) with h(b) = rotl(b ^ k, r).
// f is h conjugating a shift by the odd constant c, so it has no fixed point: every byte changes.
// k, r and c come from a xorshift stream seeded by the key, so every position has its own mapping.

namespace {
struct KeyStream {
    uint32_t state;
    explicit KeyStream(uint32_t key) : state((key ^ 0x6A09E667u) * 0x9E3779B1u | 1u) {}
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

uint8_t Rotl(uint8_t v, unsigned r) { return static_cast<uint8_t>((v << r) | (v >> ((8 - r) & 7))); }
uint8_t Rotr(uint8_t v, unsigned r) { return static_cast<uint8_t>((v >> r) | (v << ((8 - r) & 7))); }

struct Step {
    uint8_t mask, rotate, shift;
    explicit Step(uint32_t s)
        : mask(static_cast<uint8_t>(s)), rotate(static_cast<uint8_t>((s >> 8) & 7)),
          shift(static_cast<uint8_t>((s >> 16) | 1)) {}
    uint8_t H(uint8_t b) const { return Rotl(static_cast<uint8_t>(b ^ mask), rotate); }
    uint8_t HInverse(uint8_t b) const { return static_cast<uint8_t>(Rotr(b, rotate) ^ mask); }
};
}  // namespace

void BitRotateEncript(void* buffer, int length, uint32_t key) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    KeyStream stream(key);
    for (int i = 0; i < length; ++i) {
        Step step(stream.Next());
        bytes[i] = step.HInverse(static_cast<uint8_t>(step.H(bytes[i]) + step.shift));
    }
}

void BitRotateDecript(void* buffer, int length, uint32_t key) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    KeyStream stream(key);
    for (int i = 0; i < length; ++i) {
        Step step(stream.Next());
        bytes[i] = step.HInverse(static_cast<uint8_t>(step.H(bytes[i]) - step.shift));
    }
}
