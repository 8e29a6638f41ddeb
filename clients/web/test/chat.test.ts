// The chat page (clients/web/chat/) in headless Chromium against the library's chat_server (the
// program named by K7_CHAT_SERVER) over ws://: two pages join, a line typed in one shows in both,
// the answers typed in either too, in the same order on each. With K7_CHAT_SCREENSHOT the first
// page is saved there as a PNG once every line is on it. The chat line's codec drops data
// that is not a line.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer, Server as HttpServer } from "node:http";
import { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, sep } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Browser, Page } from "playwright-core";

import { decodeLine, encodeLine, MAX_TEXT } from "../chat/line.js";
import { browserPath, launchBrowser, RunningServer, startServer } from "./support.js";

const program = process.env.K7_CHAT_SERVER;
const skip = (!program && "K7_CHAT_SERVER is not set") || (!existsSync(browserPath) && `no browser at ${browserPath}`);
// dist/test/.. is dist: the page's script; dist/.. is the package, whose chat/ holds the page.
const dist = normalize(join(dirname(fileURLToPath(import.meta.url)), ".."));
const pageDir = join(dist, "..", "chat");

let browser: Browser | undefined;
let pages: HttpServer | undefined;
let chat: RunningServer | undefined;

// Serves the page (/chat/) and the built scripts (/dist/) on 127.0.0.1, as a web server would
// serve the package; the page's origin is http://127.0.0.1:PORT.
async function servePage(): Promise<string> {
  const roots: Record<string, string> = { "/chat/": pageDir, "/dist/": dist };
  const types: Record<string, string> = { ".html": "text/html", ".js": "text/javascript" };
  pages = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://x").pathname;
    const prefix = Object.keys(roots).find((p) => path.startsWith(p));
    const file = prefix ? normalize(join(roots[prefix], path.slice(prefix.length) || "index.html")) : "";
    if (!prefix || !file.startsWith(roots[prefix] + sep) || !existsSync(file) || !types[extname(file)]) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[extname(file)] }).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => pages!.listen(0, "127.0.0.1", resolve));
  return `http://127.0.0.1:${(pages.address() as AddressInfo).port}`;
}

async function joinRoom(origin: string, port: number, name: string): Promise<Page> {
  const page = await browser!.newPage({ viewport: { width: 760, height: 480 } });
  const server = encodeURIComponent(`ws://127.0.0.1:${port}/chat`);
  await page.goto(`${origin}/chat/index.html?server=${server}&name=${encodeURIComponent(name)}`);
  await page.waitForSelector('#status[data-state="open"]', { timeout: 15000 });
  return page;
}

async function say(page: Page, words: string): Promise<void> {
  await page.fill("#text", words);
  await page.press("#text", "Enter");
}

// The lines on the page once it shows count of them (within 15 s).
async function linesOf(page: Page, count: number): Promise<string[]> {
  await page.waitForFunction((n) => document.querySelectorAll("#lines li").length >= n, count, { timeout: 15000 });
  return page.$$eval("#lines li", (items) => items.map((item) => item.textContent ?? ""));
}

before(async () => {
  if (skip) return;
  const origin = await servePage();
  chat = await startServer(program!, ["--ws-origin", origin]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  chat?.process.kill("SIGTERM");
  pages?.close();
});

test("a line typed in one chat page shows in both", { skip, timeout: 60000 }, async () => {
  const origin = `http://127.0.0.1:${(pages!.address() as AddressInfo).port}`;
  const ada = await joinRoom(origin, chat!.port, "Ada");
  const grace = await joinRoom(origin, chat!.port, "Grace");
  await say(ada, "Hello from Ada's tab <b>not bold</b>");
  const first = ["Ada Hello from Ada's tab <b>not bold</b>"];
  assert.deepEqual(await linesOf(ada, 1), first);
  assert.deepEqual(await linesOf(grace, 1), first);
  await say(grace, "Hi Ada, Grace here: Grüße, ελληνικά and ✓ arrive whole");
  const both = [...first, "Grace Hi Ada, Grace here: Grüße, ελληνικά and ✓ arrive whole"];
  assert.deepEqual(await linesOf(grace, 2), both);
  assert.deepEqual(await linesOf(ada, 2), both);
  await say(ada, "See you both in the lobby");
  const all = [...both, "Ada See you both in the lobby"];
  assert.deepEqual(await linesOf(ada, 3), all);
  assert.deepEqual(await linesOf(grace, 3), all);
  assert.equal(await ada.$$eval("#lines b", (names) => names.length), 3, "the markup typed stayed text");
  if (process.env.K7_CHAT_SCREENSHOT) await ada.screenshot({ path: process.env.K7_CHAT_SCREENSHOT });
});

test("the chat line's codec keeps a line and drops what is not one", () => {
  const line = { from: "Ada", text: "x".repeat(MAX_TEXT + 50) };
  assert.deepEqual(decodeLine(encodeLine(line)), { from: "Ada", text: "x".repeat(MAX_TEXT) });
  const bytes = (text: string) => new TextEncoder().encode(text);
  for (const bad of [bytes("not json"), bytes('{"from": 1, "text": "x"}'), bytes("null"), bytes('["Ada", "x"]'),
                     Uint8Array.of(0xff, 0xfe)])
    assert.equal(decodeLine(bad), null);
});
