// The client in a real browser: headless Chromium (Debian's, driven by playwright-core) loads a
// page that imports the built package and talks to the library's echo_server over ws:// and
// wss:// (the server's certificate, made by the test, trusted by this browser run alone): plain
// and scrambled frames, a frame split across messages and several frames in one message, each
// echoed whole. A page from an origin the server does not list is refused.
import assert from "node:assert/strict";
import { ChildProcess, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, Server as HttpServer } from "node:http";
import { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, normalize } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Browser } from "playwright-core";

import { browserPath, launchBrowser, startServer } from "./support.js";

const program = process.env.K7_ECHO_SERVER;
const skip = (!program && "K7_ECHO_SERVER is not set") || (!existsSync(browserPath) && `no browser at ${browserPath}`);
const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "src");  // dist/src: the built package

// The page: connects, sends the frames, and sets window.k7Result to what came back.
const PAGE = `<!doctype html><meta charset="utf-8"><title>k7 browser test</title><pre id="log"></pre>
<script type="module">
import { K7Socket, buildFrame } from "./k7/index.js";
const log = (line) => { document.getElementById("log").textContent += line + "\\n"; };
const url = new URLSearchParams(location.search).get("url");
const key = 0x2468ace0;
try {
  const socket = await K7Socket.connect(url, { key });
  log("connected to " + url);
  const data = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * seed + 1) & 0xff);
  const got = [];
  const all = new Promise((resolve) => { socket.onFrame = (f) => { got.push(f); log("frame " + f.protocol + ": " + f.data.length + " bytes" + (f.scrambled ? ", scrambled" : "")); if (got.length === 5) resolve(); }; });
  socket.send(1, data(10, 3));
  socket.send(2, data(8908, 5), { scramble: true });
  const split = buildFrame(3, data(300, 7));
  socket.sendBytes(split.subarray(0, 3));
  socket.sendBytes(split.subarray(3));
  socket.sendBytes(Uint8Array.from([...buildFrame(4, data(1, 1)), ...buildFrame(5, data(20, 9), key)]));
  await all;
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  window.k7Result = { frames: got.map((f) => [f.protocol, f.data.length, f.scrambled]),
                      intact: same(got[1].data, data(8908, 5)) && same(got[2].data, data(300, 7)) };
  socket.close(1000, "done");
} catch (error) {
  log("refused: " + error.message);
  window.k7Result = { error: String(error.message) };
}
</script>`;

let work = "";
let browser: Browser | undefined;
const children: ChildProcess[] = [];
const pages: HttpServer[] = [];

// Serves the page and the built package on 127.0.0.1; the page's origin is http://127.0.0.1:PORT.
async function pageServer(): Promise<string> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://x").pathname;
    if (path === "/") {
      response.writeHead(200, { "content-type": "text/html" }).end(PAGE);
      return;
    }
    const file = normalize(join(dist, path.replace(/^\/k7\//, "")));
    if (!path.startsWith("/k7/") || !file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": "text/javascript" }).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  pages.push(server);
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

async function echoServer(origin: string, tls: boolean): Promise<number> {
  const args = ["--websocket", "/play", "--ws-origin", origin];
  if (tls) args.push("--tls-cert", join(work, "server.pem"), "--tls-key", join(work, "server.key"));
  const server = await startServer(program!, args);
  children.push(server.process);
  return server.port;
}

// What the page reports for url (within 15 s), and a screenshot of it when shot names a file.
async function visit(origin: string, url: string, shot?: string): Promise<Record<string, unknown>> {
  const page = await browser!.newPage();
  try {
    await page.goto(`${origin}/?url=${encodeURIComponent(url)}`);
    await page.waitForFunction(() => (window as unknown as { k7Result?: unknown }).k7Result !== undefined, undefined, { timeout: 15000 });
    if (shot) await page.screenshot({ path: shot });
    return (await page.evaluate(() => (window as unknown as { k7Result: Record<string, unknown> }).k7Result));
  } finally {
    await page.close();
  }
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), "k7-browser-"));
  const run = (args: string[]) => execFileSync("openssl", args, { cwd: work, stdio: "ignore" });
  run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.pem", "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"]);
  // The certificate's public key, pinned for this browser run only.
  const spki = execFileSync("sh", ["-c", "openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"],
    { cwd: work, encoding: "utf8" }).trim();
  browser = await launchBrowser([`--ignore-certificate-errors-spki-list=${spki}`]);
});

after(async () => {
  await browser?.close();
  for (const child of children) child.kill("SIGTERM");
  for (const server of pages) server.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const expected = [[1, 10, false], [2, 8908, true], [3, 300, false], [4, 1, false], [5, 20, true]];

test("a browser page echoes every frame over ws:// and wss://", { skip, timeout: 60000 }, async () => {
  const origin = await pageServer();
  for (const tls of [false, true]) {
    const port = await echoServer(origin, tls);
    const shot = process.env.K7_SCREENSHOT_DIR ? join(process.env.K7_SCREENSHOT_DIR, `browser-${tls ? "wss" : "ws"}.png`) : undefined;
    const result = await visit(origin, `${tls ? "wss" : "ws"}://127.0.0.1:${port}/play`, shot);
    assert.deepEqual(result, { frames: expected, intact: true }, tls ? "wss" : "ws");
  }
});

test("a page from an origin the server does not list is refused", { skip, timeout: 60000 }, async () => {
  const listed = await pageServer();
  const other = await pageServer();
  const port = await echoServer(listed, false);
  const result = await visit(other, `ws://127.0.0.1:${port}/play`);
  assert.match(String(result.error), /closed before it opened \(1006/);
  assert.deepEqual(await visit(listed, `ws://127.0.0.1:${port}/play`), { frames: expected, intact: true }, "the listed page still works");
});
