// A line of the chat page as it rides in a k7NetworkDx frame: protocol CHAT_LINE, the data the
// UTF-8 of {"from": name, "text": text}. The chat server relays frames without reading them, so
// a page reads every line as untrusted: one that is not this shape is dropped.
import { MAX_DATA_SIZE } from "../src/index.js";

/** The protocol identifier of a chat line's frame. */
export const CHAT_LINE = 1;
/** The longest name and text a page sends (well inside a frame, whatever the characters). */
export const MAX_NAME = 24;
export const MAX_TEXT = 400;

export interface ChatLine {
  from: string;
  text: string;
}

/** The frame data of a line, its name and text cut to their bounds. */
export function encodeLine(line: ChatLine): Uint8Array {
  const data = new TextEncoder().encode(JSON.stringify({ from: line.from.slice(0, MAX_NAME), text: line.text.slice(0, MAX_TEXT) }));
  if (data.length > MAX_DATA_SIZE) throw new RangeError(`a chat line of ${data.length} bytes`);
  return data;
}

/** The line in a frame's data; null when the data is not a chat line. */
export function decodeLine(data: Uint8Array): ChatLine | null {
  try {
    const value: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(data));
    if (typeof value !== "object" || value === null) return null;
    const { from, text } = value as Record<string, unknown>;
    return typeof from === "string" && typeof text === "string" ? { from, text } : null;
  } catch {
    return null;
  }
}
