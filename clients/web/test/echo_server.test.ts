// The socket against the library's own echo_server (the program named by K7_ECHO_SERVER), over
// ws:// and over wss:// with a CA the test makes: plain and scrambled frames, a frame split across
// messages and several frames in one message all come back whole; a page from an origin not on
// the server's list, another path and a non-WebSocket request are refused with their status.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import WebSocket from "ws";

import { buildFrame, K7Socket, WebSocketConstructor } from "../src/index.js";
import { nextFrames, RunningServer, startServer as startProgram, within } from "./support.js";

const program = process.env.K7_ECHO_SERVER;
const skip = !program && "K7_ECHO_SERVER is not set";
const ORIGIN = "https://game.example";
const KEY = 0x0badcafe;

let work = "";
const servers: RunningServer[] = [];

async function startServer(args: string[]): Promise<RunningServer> {
  const server = await startProgram(program!, ["--websocket", "/play", "--ws-origin", ORIGIN, ...args]);
  servers.push(server);
  return server;
}

// A WebSocket class for Node that sends the page's origin and trusts the test's CA.
function wsWith(options: WebSocket.ClientOptions): WebSocketConstructor {
  return class extends WebSocket {
    constructor(url: string, protocols?: string | string[]) {
      super(url, protocols, options);
    }
  } as unknown as WebSocketConstructor;
}

before(() => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "k7-web-"));
  const run = (args: string[]) => execFileSync("openssl", args, { cwd: work, stdio: "ignore" });
  run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=k7 test CA"]);
  run(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"]);
  execFileSync("sh", ["-c", "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"], { cwd: work });
  run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "san.ext"]);
});

after(() => {
  for (const server of servers) server.process.kill("SIGTERM");
  if (work) rmSync(work, { recursive: true, force: true });
});

async function echoesEveryFrame(url: string, Ws: WebSocketConstructor) {
  const socket = await within(K7Socket.connect(url, { WebSocket: Ws, key: KEY }), 5000, "connect");
  const data = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * seed + 1) & 0xff);
  const coming = nextFrames(socket, 6);
  socket.send(1, data(10, 3));
  socket.send(2, data(8908, 5), { scramble: true });
  const split = buildFrame(3, data(300, 7));
  socket.sendBytes(split.subarray(0, 3));
  socket.sendBytes(split.subarray(3, 200));
  socket.sendBytes(split.subarray(200));
  socket.sendBytes(Uint8Array.from([...buildFrame(4, data(1, 1)), ...buildFrame(5, data(20, 9), KEY), ...buildFrame(6)]));
  const got = await within(coming, 5000, "the echoes");
  assert.deepEqual(got.map((f) => [f.protocol, f.data.length, f.scrambled]),
    [[1, 10, false], [2, 8908, true], [3, 300, false], [4, 1, false], [5, 20, true], [6, 0, false]]);
  assert.deepEqual(got[1].data, data(8908, 5));
  assert.deepEqual(got[2].data, data(300, 7));
  socket.close(1000, "done");
  const ended = await within(socket.closed, 5000, "the close");
  assert.equal(ended.code, 1000);
}

test("echo_server over ws:// echoes every frame", { skip, timeout: 30000 }, async () => {
  const server = await startServer([]);
  await echoesEveryFrame(`ws://127.0.0.1:${server.port}/play`, wsWith({ origin: ORIGIN }));
});

test("echo_server over wss:// echoes every frame", { skip, timeout: 30000 }, async () => {
  const server = await startServer(["--tls-cert", join(work, "server.pem"), "--tls-key", join(work, "server.key")]);
  await echoesEveryFrame(`wss://127.0.0.1:${server.port}/play`, wsWith({ origin: ORIGIN, ca: readFileSync(join(work, "ca.pem")) }));
});

test("echo_server refuses another origin, another path and a plain request", { skip, timeout: 30000 }, async () => {
  const server = await startServer([]);
  const refusals: [string, WebSocket.ClientOptions, RegExp][] = [
    [`ws://127.0.0.1:${server.port}/play`, { origin: "https://evil.example" }, /403/],
    [`ws://127.0.0.1:${server.port}/admin`, { origin: ORIGIN }, /404/],
    [`ws://127.0.0.1:${server.port}/play`, { origin: ORIGIN, protocolVersion: 8 }, /426/],
  ];
  for (const [url, options, status] of refusals)
    await assert.rejects(within(K7Socket.connect(url, { WebSocket: wsWith(options) }), 5000, url), status, `${url} ${JSON.stringify(options)}`);
  // The same server still serves a page it accepts.
  await echoesEveryFrame(`ws://127.0.0.1:${server.port}/play`, wsWith({ origin: ORIGIN }));
});
