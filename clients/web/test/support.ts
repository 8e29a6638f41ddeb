// What the socket tests share: a promise bounded in time, and the next frames of a socket.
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
