// What the socket tests share: a promise bounded in time, the next frames of a socket, and the
// library's echo_server started on a port of the system's choice.
import { ChildProcess, spawn } from "node:child_process";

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

/** A running echo_server and its port. */
export interface EchoServer {
  process: ChildProcess;
  port: number;
}

/** Starts the echo_server program with args (and --port 0); resolves once it prints its listening line. */
export function startEchoServer(program: string, args: string[]): Promise<EchoServer> {
  const child = spawn(program, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`echo_server did not start: ${out}`)), 10000);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const found = /^listening on 127\.0\.0\.1:(\d+) /m.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve({ process: child, port: Number(found[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error(`echo_server exited with ${code}: ${out}`)));
  });
}
