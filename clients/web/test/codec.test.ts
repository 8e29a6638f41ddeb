// The frame codec against frames the C++ library built (its packet class, through the program
// named by K7_FRAME_VECTORS), and the reader over streams cut at every byte.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { buildFrame, FrameReader, MAX_DATA_SIZE } from "../src/index.js";

interface Vector {
  protocol: number;
  key: number;
  data: string;
  plain: string;
  scrambled: string;
  roundTrip: boolean;
}

const fromHex = (hex: string) => Uint8Array.from(Buffer.from(hex, "hex"));
const toHex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");

const vectorProgram = process.env.K7_FRAME_VECTORS;

test("frames are byte for byte the C++ library's, plain and scrambled", { skip: !vectorProgram && "K7_FRAME_VECTORS is not set" }, () => {
  const vectors = JSON.parse(execFileSync(vectorProgram!, { encoding: "utf8", timeout: 10000 })) as Vector[];
  assert.ok(vectors.length >= 5, "the program printed its cases");
  for (const v of vectors) {
    const what = `protocol ${v.protocol}, key ${v.key}, ${v.data.length / 2} bytes`;
    const data = fromHex(v.data);
    assert.ok(v.roundTrip, `${what}: the library descrambles its own frame`);
    assert.equal(toHex(buildFrame(v.protocol, data)), v.plain, `${what}: plain`);
    assert.equal(toHex(buildFrame(v.protocol, data, v.key)), v.scrambled, `${what}: scrambled`);
    const [frame, ...rest] = new FrameReader(v.key).push(fromHex(v.scrambled));
    assert.equal(rest.length, 0);
    assert.deepEqual({ protocol: frame.protocol, data: toHex(frame.data), scrambled: frame.scrambled },
      { protocol: v.protocol, data: v.data, scrambled: true }, `${what}: the library's scrambled frame reads back`);
  }
});

test("the reader cuts the same frames however the stream is split", () => {
  const key = 0x2468ace1;
  const sent = [
    { protocol: 1, data: new Uint8Array(0), scramble: false },
    { protocol: 0xbeef, data: Uint8Array.from({ length: 300 }, (_, i) => i & 0xff), scramble: true },
    { protocol: 9, data: new TextEncoder().encode("hello"), scramble: false },
    { protocol: 2, data: new Uint8Array(MAX_DATA_SIZE).fill(7), scramble: true },
  ];
  const parts = sent.map((f) => buildFrame(f.protocol, f.data, f.scramble ? key : undefined));
  const stream = Buffer.concat(parts);
  const expected = sent.map((f) => ({ protocol: f.protocol, data: toHex(f.data), scrambled: f.scramble }));
  const readAll = (pieces: Uint8Array[]) => {
    const reader = new FrameReader(key);
    const frames = pieces.flatMap((piece) => reader.push(piece));
    assert.equal(reader.pendingBytes, 0);
    assert.equal(reader.error, null);
    return frames.map((f) => ({ protocol: f.protocol, data: toHex(f.data), scrambled: f.scrambled }));
  };
  assert.deepEqual(readAll([stream]), expected, "one piece");
  assert.deepEqual(readAll([...stream].map((b) => Uint8Array.of(b))), expected, "a byte a piece");
  for (let cut = 1; cut < 400; ++cut)
    assert.deepEqual(readAll([stream.subarray(0, cut), stream.subarray(cut)]), expected, `cut at ${cut}`);
});

test("a scrambled frame read without the key stays as it came", () => {
  const frame = buildFrame(5, Uint8Array.of(1, 2, 3), 77);
  const [read] = new FrameReader().push(frame);
  assert.equal(read.scrambled, true);
  assert.equal(toHex(read.data), toHex(frame.subarray(4)));
});

test("an over-long size word ends the stream after the frames before it", () => {
  const good = buildFrame(3, Uint8Array.of(9));
  const bad = Uint8Array.of((MAX_DATA_SIZE + 1) & 0xff, (MAX_DATA_SIZE + 1) >> 8, 0, 0);
  const reader = new FrameReader();
  const frames = reader.push(Buffer.concat([good, bad, good]));
  assert.equal(frames.length, 1);
  assert.match(reader.error ?? "", /8909 data bytes/);
  assert.deepEqual(reader.push(good), [], "nothing is read after it");
});

test("a frame that cannot be built is refused", () => {
  assert.throws(() => buildFrame(1, new Uint8Array(MAX_DATA_SIZE + 1)), RangeError);
  assert.throws(() => buildFrame(0x10000), RangeError);
  assert.throws(() => buildFrame(-1), RangeError);
  assert.equal(buildFrame(1, new Uint8Array(MAX_DATA_SIZE)).length, MAX_DATA_SIZE + 4);
});
