// The library's frame scrambling (k7BitRotate): byte i of the scrambled part goes through its
// own invertible mapping f(b) = h^-1(h(b) + c), with h(b) = rotl(b ^ k, r) and k, r, c (c odd)
// drawn for that position from a xorshift stream seeded by the 32-bit key. Scrambling and
// descrambling work in place.

// The per-position mapping's draws, one 32-bit word a byte.
class KeyStream {
  private state: number;

  constructor(key: number) {
    this.state = (Math.imul((key ^ 0x6a09e667) >>> 0, 0x9e3779b1) | 1) >>> 0;
  }

  next(): number {
    let s = this.state;
    s = (s ^ (s << 13)) >>> 0;
    s = (s ^ (s >>> 17)) >>> 0;
    s = (s ^ (s << 5)) >>> 0;
    this.state = s;
    return s;
  }
}

function rotl(v: number, r: number): number {
  return ((v << r) | (v >>> ((8 - r) & 7))) & 0xff;
}

function rotr(v: number, r: number): number {
  return ((v >>> r) | (v << ((8 - r) & 7))) & 0xff;
}

// One byte through the mapping of its position: shift +c to scramble, -c to descramble.
function mapBytes(bytes: Uint8Array, key: number, sign: 1 | -1): void {
  const stream = new KeyStream(key >>> 0);
  for (let i = 0; i < bytes.length; ++i) {
    const s = stream.next();
    const mask = s & 0xff;
    const rotate = (s >>> 8) & 7;
    const shift = ((s >>> 16) | 1) & 0xff;
    const h = rotl(bytes[i] ^ mask, rotate);
    bytes[i] = rotr((h + sign * shift) & 0xff, rotate) ^ mask;
  }
}

/** Scrambles bytes in place with key (a 32-bit unsigned integer). */
export function scrambleBytes(bytes: Uint8Array, key: number): void {
  mapBytes(bytes, key, 1);
}

/** Undoes scrambleBytes with the same key, in place. */
export function descrambleBytes(bytes: Uint8Array, key: number): void {
  mapBytes(bytes, key, -1);
}
