// What the socket tests share: a promise bounded in time, the next frames of a socket, a server
// of the examples (echo_server, chat_server) started on a port of the system's choice, and
// headless Chromium.
import { ChildProcess, spawn } from "node:child_process";

import { Browser, chromium } from "playwright-core";

import { Frame, K7Socket } from "../src/index.js";

/** promise, or a rejection naming what once ms have passed. */
export function within<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout;
  const timeout = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms)));
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** Resolves with the next count frames of socket. */
export function nextFrames(socket: K7Socket, count: number): Promise<Frame[]> {
  const got: Frame[] = [];
  return new Promise((resolve) => {
    socket.onFrame = (frame) => {
      got.push(frame);
      if (got.length === count) resolve(got);
    };
  });
}

/** A running example server and its port. */
export interface RunningServer {
  process: ChildProcess;
  port: number;
}

/** Starts an example server program with args (and --port 0); resolves once it prints its listening line. */
export function startServer(program: string, args: string[]): Promise<RunningServer> {
  const child = spawn(program, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${out}`)), 10000);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const found = /^listening on 127\.0\.0\.1:(\d+) /m.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve({ process: child, port: Number(found[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error(`${program} exited with ${code}: ${out}`)));
  });
}

/** The browser the page tests drive: Debian's Chromium unless K7_CHROMIUM names another. */
export const browserPath = process.env.K7_CHROMIUM ?? "/usr/bin/chromium";

/** Headless Chromium, with args besides the sandbox's (off: the tests may run as root). */
export function launchBrowser(args: string[] = []): Promise<Browser> {
  return chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox", ...args] });
}
