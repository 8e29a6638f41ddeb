// The socket in Node (the ws package) against a local ws server that re-cuts what it echoes
// into messages of a few bytes: frames plain and scrambled, split across messages and several
// in one message, each comes back whole; both sides' closes carry their status and reason; a
// refused upgrade, a text message and a bad frame from the server each end the connection.
import assert from "node:assert/strict";
import { AddressInfo } from "node:net";
import { test } from "node:test";

import WebSocket, { WebSocketServer } from "ws";

import { buildFrame, CloseEvent, K7Socket, WebSocketConstructor } from "../src/index.js";
import { nextFrames, within } from "./support.js";

const Ws = WebSocket as unknown as WebSocketConstructor;
const KEY = 0x13572468;

// A ws server on loopback, port 0; onConnection gets each server-side socket.
async function server(onConnection: (socket: WebSocket) => void, refuse = false) {
  const wss = new WebSocketServer({
    host: "127.0.0.1",
    port: 0,
    verifyClient: (_info, done) => done(!refuse, 403, "Forbidden"),
  });
  wss.on("connection", onConnection);
  await new Promise<void>((resolve) => wss.once("listening", () => resolve()));
  const url = `ws://127.0.0.1:${(wss.address() as AddressInfo).port}/play`;
  return { url, stop: () => new Promise<void>((resolve) => { for (const c of wss.clients) c.terminate(); wss.close(() => resolve()); }) };
}

// Echoes every message back cut into pieces of `piece` bytes, one message each.
const recutEcho = (piece: number) => (socket: WebSocket) =>
  socket.on("message", (data: Buffer) => {
    for (let at = 0; at < data.length; at += piece) socket.send(data.subarray(at, at + piece));
  });

test("every frame comes back whole however the messages cut it", { timeout: 10000 }, async () => {
  const echo = await server(recutEcho(3));
  try {
    const socket = await within(K7Socket.connect(echo.url, { WebSocket: Ws, key: KEY }), 5000, "connect");
    const data = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * seed) & 0xff);
    const coming = nextFrames(socket, 6);
    socket.send(1, data(10, 3));
    socket.send(2, data(8908, 5), { scramble: true });
    const split = buildFrame(3, data(100, 7));
    socket.sendBytes(split.subarray(0, 50));
    socket.sendBytes(split.subarray(50));
    socket.sendBytes(Buffer.concat([buildFrame(4, data(1, 1)), buildFrame(5, data(20, 9), KEY), buildFrame(6)]));
    const got = await within(coming, 5000, "six echoes");
    assert.deepEqual(got.map((f) => [f.protocol, f.data.length, f.scrambled]),
      [[1, 10, false], [2, 8908, true], [3, 100, false], [4, 1, false], [5, 20, true], [6, 0, false]]);
    assert.deepEqual(got[1].data, data(8908, 5), "the scrambled frame descrambled");
    assert.deepEqual(got[2].data, data(100, 7));
    socket.close(4000, "bye");
    assert.deepEqual(await within(socket.closed, 5000, "close"), { code: 4000, reason: "bye" });
  } finally {
    await echo.stop();
  }
});

test("the server's close reaches the socket with its status and reason", { timeout: 10000 }, async () => {
  const echo = await server((s) => s.on("message", () => s.close(1001, "going away")));
  try {
    const socket = await within(K7Socket.connect(echo.url, { WebSocket: Ws }), 5000, "connect");
    let told: CloseEvent | undefined;
    socket.onClose = (event) => (told = event);
    socket.send(1);
    assert.deepEqual(await within(socket.closed, 5000, "close"), { code: 1001, reason: "going away" });
    assert.deepEqual(told, { code: 1001, reason: "going away" });
  } finally {
    await echo.stop();
  }
});

test("a refused upgrade rejects the connect", { timeout: 10000 }, async () => {
  const refusing = await server(() => {}, true);
  try {
    await assert.rejects(within(K7Socket.connect(refusing.url, { WebSocket: Ws }), 5000, "refusal"), /403/);
  } finally {
    await refusing.stop();
  }
});

test("a text message or a bad frame from the server ends the connection", { timeout: 10000 }, async () => {
  const cases: [string, (s: WebSocket) => void, number][] = [
    ["text", (s) => s.send("hello"), 1003],
    ["over-long size word", (s) => s.send(Buffer.from([0xff, 0x7f, 0, 0])), 1007],
  ];
  for (const [what, misbehave, code] of cases) {
    let serverSaw = 0;
    const peer = await server((s) => {
      s.on("close", (c: number) => (serverSaw = c));
      misbehave(s);
    });
    try {
      const socket = await within(K7Socket.connect(peer.url, { WebSocket: Ws }), 5000, "connect");
      const ended = await within(socket.closed, 5000, `${what}: close`);
      assert.equal(ended.code, code, what);
      await within(new Promise<void>((resolve) => { const poll = setInterval(() => { if (serverSaw) { clearInterval(poll); resolve(); } }, 5); }), 5000, `${what}: server sees the close`);
      assert.equal(serverSaw, code, `${what}: the server is told why`);
    } finally {
      await peer.stop();
    }
  }
});
