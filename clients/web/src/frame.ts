// The frame of k7NetworkDx: a little-endian size word (bits 0-14: the data length, 0-8908; bit
// 15: the frame is scrambled), a little-endian 16-bit protocol identifier, then the data. A
// scrambled frame has its protocol and data scrambled with the session's key; the size word
// stays plain, so a reader can cut frames without the key.
import { descrambleBytes, scrambleBytes } from "./scramble.js";

/** Bytes of a frame's header: the size word and the protocol identifier. */
export const HEADER_SIZE = 4;
/** The largest data field a frame holds. */
export const MAX_DATA_SIZE = 8908;
const SCRAMBLED_FLAG = 0x8000;
const SIZE_MASK = 0x7fff;

/** One frame as read. */
export interface Frame {
  /** The protocol identifier (still scrambled when `scrambled` and no key was given). */
  protocol: number;
  /** The data field (its own copy). */
  data: Uint8Array;
  /** The frame came scrambled (and was descrambled, when the reader has a key). */
  scrambled: boolean;
}

/** A frame's bytes: protocol and data, scrambled with key when one is given. */
export function buildFrame(protocol: number, data: Uint8Array = new Uint8Array(0), key?: number): Uint8Array {
  if (!Number.isInteger(protocol) || protocol < 0 || protocol > 0xffff) throw new RangeError(`protocol ${protocol} is not 0-65535`);
  if (data.length > MAX_DATA_SIZE) throw new RangeError(`${data.length} data bytes: a frame holds at most ${MAX_DATA_SIZE}`);
  const frame = new Uint8Array(HEADER_SIZE + data.length);
  const size = data.length | (key === undefined ? 0 : SCRAMBLED_FLAG);
  frame[0] = size & 0xff;
  frame[1] = size >>> 8;
  frame[2] = protocol & 0xff;
  frame[3] = protocol >>> 8;
  frame.set(data, HEADER_SIZE);
  if (key !== undefined) scrambleBytes(frame.subarray(2), key);
  return frame;
}

/**
 * Cuts whole frames out of a byte stream that arrives in pieces of any size (a frame may span
 * pieces, a piece may hold several frames). Scrambled frames are descrambled with the key, when
 * one is given. Holds at most one frame's bytes between pieces. A size word announcing more data
 * than a frame holds ends the stream: `error` then says where, and nothing more is read.
 */
export class FrameReader {
  private pending = new Uint8Array(0);
  private failure: string | null = null;

  /** @param key the session's scrambling key, to descramble scrambled frames with. */
  constructor(private readonly key?: number) {}

  /** The whole frames that the bytes complete, in order (those before an over-long size word too). */
  push(bytes: Uint8Array): Frame[] {
    if (this.failure !== null) return [];
    let buffer = bytes;
    if (this.pending.length > 0) {
      buffer = new Uint8Array(this.pending.length + bytes.length);
      buffer.set(this.pending);
      buffer.set(bytes, this.pending.length);
    }
    const frames: Frame[] = [];
    let at = 0;
    while (buffer.length - at >= 2) {
      const size = buffer[at] | (buffer[at + 1] << 8);
      const length = size & SIZE_MASK;
      if (length > MAX_DATA_SIZE) {
        this.failure = `a size word announces ${length} data bytes (at most ${MAX_DATA_SIZE})`;
        this.pending = new Uint8Array(0);
        return frames;
      }
      if (buffer.length - at < HEADER_SIZE + length) break;
      // A copy (a Node Buffer's slice would be a view into the caller's bytes).
      const frame = new Uint8Array(buffer.subarray(at, at + HEADER_SIZE + length));
      const scrambled = (size & SCRAMBLED_FLAG) !== 0;
      if (scrambled && this.key !== undefined) descrambleBytes(frame.subarray(2), this.key);
      frames.push({ protocol: frame[2] | (frame[3] << 8), data: frame.subarray(HEADER_SIZE), scrambled });
      at += HEADER_SIZE + length;
    }
    this.pending = new Uint8Array(buffer.subarray(at));
    return frames;
  }

  /** Why the stream cannot be read on (an over-long size word), or null. */
  get error(): string | null {
    return this.failure;
  }

  /** Bytes of a frame begun and not yet whole. */
  get pendingBytes(): number {
    return this.pending.length;
  }
}
