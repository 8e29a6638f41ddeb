// A k7NetworkDx session over a WebSocket: the browser's own WebSocket, or in Node the `ws`
// package's (given as options.WebSocket). The frames go out as binary messages and come back as
// one byte stream cut into whole frames, whatever messages carried them.
import { buildFrame, Frame, FrameReader } from "./frame.js";

/** The part of the WebSocket interface (the browser's, or ws's) that the socket uses. */
export interface WebSocketLike {
  binaryType: string;
  readonly protocol: string;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

/** A WebSocket class: the browser's `WebSocket`, or `WebSocket` from the ws package. */
export type WebSocketConstructor = new (url: string, protocols?: string | string[]) => WebSocketLike;

/** How a socket connects. */
export interface SocketOptions {
  /** Subprotocols offered to the server. */
  protocols?: string | string[];
  /** The session's scrambling key: frames sent with `scramble` use it, scrambled frames read are descrambled. */
  key?: number;
  /** The WebSocket class; default the global one (every browser; Node 22 and later). */
  WebSocket?: WebSocketConstructor;
}

/** How the connection ended: the close frame's status and reason (1006: it ended without one). */
export interface CloseEvent {
  code: number;
  reason: string;
}

/** One connection to a k7NetworkDx WebSocket listener. */
export class K7Socket {
  /** Called with each whole frame that comes. */
  onFrame: ((frame: Frame) => void) | null = null;
  /** Called once when the connection ends. */
  onClose: ((event: CloseEvent) => void) | null = null;
  /** Settles once with how the connection ended. */
  readonly closed: Promise<CloseEvent>;

  private readonly reader: FrameReader;
  private settleClosed!: (event: CloseEvent) => void;

  private constructor(private readonly ws: WebSocketLike, private readonly key: number | undefined) {
    this.reader = new FrameReader(key);
    this.closed = new Promise((resolve) => (this.settleClosed = resolve));
  }

  /** Opens a connection to url (ws:// or wss://); rejects when the server refuses it or it cannot be made. */
  static connect(url: string, options: SocketOptions = {}): Promise<K7Socket> {
    const Impl = options.WebSocket ?? (globalThis as { WebSocket?: WebSocketConstructor }).WebSocket;
    if (!Impl) return Promise.reject(new Error("no WebSocket class: pass options.WebSocket (the ws package's in Node)"));
    const ws = new Impl(url, options.protocols);
    ws.binaryType = "arraybuffer";
    const socket = new K7Socket(ws, options.key);
    return new Promise((resolve, reject) => {
      let opened = false;
      let failure = "";
      ws.onerror = (event) => {
        const message = (event as { message?: string }).message;
        if (!opened && message) failure = message;
      };
      ws.onopen = () => {
        opened = true;
        resolve(socket);
      };
      ws.onclose = (event) => {
        const ended = { code: event.code, reason: event.reason };
        if (!opened) reject(new Error(`the connection closed before it opened (${event.code}${failure ? ": " + failure : ""})`));
        socket.settleClosed(ended);
        socket.onClose?.(ended);
      };
      ws.onmessage = (event) => socket.receive(event.data);
    });
  }

  /** The subprotocol the server agreed to ("" for none). */
  get protocol(): string {
    return this.ws.protocol;
  }

  /** Sends one frame; scrambled with the socket's key when scramble is set. */
  send(protocol: number, data?: Uint8Array, options: { scramble?: boolean } = {}): void {
    if (options.scramble && this.key === undefined) throw new Error("scramble needs the socket's key (options.key)");
    this.ws.send(buildFrame(protocol, data, options.scramble ? this.key : undefined));
  }

  /** Sends bytes as they are in one binary message: part of a frame, or several frames. */
  sendBytes(bytes: Uint8Array): void {
    this.ws.send(bytes);
  }

  /** Starts the close handshake with a status code and a reason. */
  close(code = 1000, reason = ""): void {
    this.ws.close(code, reason);
  }

  private receive(data: unknown): void {
    if (!(data instanceof ArrayBuffer)) {
      this.ws.close(1003, "text message");  // the server's stream is binary messages only
      return;
    }
    const frames = this.reader.push(new Uint8Array(data));
    for (const frame of frames) this.onFrame?.(frame);
    if (this.reader.error !== null) this.ws.close(1007, "bad frame");
  }
}
