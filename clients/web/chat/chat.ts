// The chat page (index.html): one K7Socket to the chat server (examples/chat_server.cpp). Each
// line typed goes out as one frame; every frame the server relays, the page's own lines too, is
// shown as it comes. ?server=ws://HOST:PORT/chat names the server (default port 7001 on the
// page's host), ?name= the player.
import { K7Socket } from "../src/index.js";
import { CHAT_LINE, decodeLine, encodeLine, MAX_NAME, MAX_TEXT } from "./line.js";

function element<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

const params = new URLSearchParams(location.search);
const server = params.get("server") ?? `ws://${location.hostname || "127.0.0.1"}:7001/chat`;
const status = element<HTMLElement>("status");
const lines = element<HTMLOListElement>("lines");
const form = element<HTMLFormElement>("say");
const name = element<HTMLInputElement>("name");
const text = element<HTMLInputElement>("text");
const send = element<HTMLButtonElement>("send");

/** The status line; its data-state (connecting, open, closed) is what a test waits for. */
function setStatus(state: "connecting" | "open" | "closed", words: string): void {
  status.dataset.state = state;
  status.textContent = words;
}

/** A line at the end of the list: text nodes only, so a line can never become markup. */
function show(from: string, words: string): void {
  const item = document.createElement("li");
  const who = document.createElement("b");
  who.textContent = from;
  item.append(who, document.createTextNode(" " + words));
  lines.append(item);
  item.scrollIntoView({ block: "end" });
}

async function main(): Promise<void> {
  name.maxLength = MAX_NAME;
  text.maxLength = MAX_TEXT;
  name.value = params.get("name") ?? `player-${Math.floor(Math.random() * 1000)}`;
  form.addEventListener("submit", (event) => event.preventDefault());  // the page never reloads
  setStatus("connecting", `connecting to ${server}`);
  let socket: K7Socket;
  try {
    socket = await K7Socket.connect(server);
  } catch (error) {
    setStatus("closed", `could not connect to ${server}: ${(error as Error).message}`);
    return;
  }
  setStatus("open", `connected to ${server}`);
  send.disabled = false;
  socket.onFrame = (frame) => {
    const line = frame.protocol === CHAT_LINE ? decodeLine(frame.data) : null;
    if (line) show(line.from, line.text);
  };
  socket.onClose = ({ code, reason }) => {
    setStatus("closed", `closed (${code}${reason ? ": " + reason : ""})`);
    send.disabled = true;
  };
  form.addEventListener("submit", () => {
    const words = text.value.trim();
    if (!words || send.disabled) return;
    socket.send(CHAT_LINE, encodeLine({ from: name.value.trim() || "anonymous", text: words }));
    text.value = "";
    text.focus();
  });
}

void main();
