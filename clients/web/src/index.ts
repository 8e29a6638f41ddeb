// The browser client of k7NetworkDx: frames, their scrambling, and a socket over WebSocket.
export { buildFrame, Frame, FrameReader, HEADER_SIZE, MAX_DATA_SIZE } from "./frame.js";
export { descrambleBytes, scrambleBytes } from "./scramble.js";
export { CloseEvent, K7Socket, SocketOptions, WebSocketConstructor, WebSocketLike } from "./socket.js";
