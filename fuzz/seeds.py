#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz program into corpus/<program>/ (run from anywhere).

Seeds are laid out as the programs read them through FuzzedDataProvider: bytes and strings from
the front of the input, integers from its back. The seeds are committed; run this again only to
change them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    """Builds one input: front() for bytes and strings, integer() for integers, in the order the
    program takes them."""

    def __init__(self):
        self.front_bytes = bytearray()
        self.back_bytes = bytearray()  # in the order the program consumes them

    def bytes(self, data):
        self.front_bytes += data
        return self

    def string(self, text):  # ConsumeRandomLengthString
        if isinstance(text, str):
            text = text.encode()
        self.front_bytes += text.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def integer(self, value, low, high, width):  # ConsumeIntegralInRange<T> with sizeof(T) == width
        span, offset, count = high - low, 0, 0
        while offset < width * 8 and (span >> offset) > 0:
            offset += 8
            count += 1
        self.back_bytes += (value - low).to_bytes(count, "big") if count else b""
        return self

    def data(self):
        return bytes(self.front_bytes) + bytes(reversed(self.back_bytes))


def frame(data, protocol=1, scrambled=False):
    size = len(data) | (0x8000 if scrambled else 0)
    return struct.pack("<HH", size, protocol) + data


def chunked(stream, lengths, most, looks):
    """A stream split into the given chunk lengths (0: all the rest). looks None: the program
    reads every chunk (the session); else whether the client polls after each chunk, or only
    once the peer has closed."""
    seed = Input().bytes(stream)
    for length in lengths:
        seed.integer(length, 0, most, 4)
        if looks is not None:
            seed.integer(0 if looks else 1, 0, 255, 1)
    return seed.data()


def write(program, name, data):
    folder = os.path.join(HERE, "corpus", program)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def stream_seeds(program, most, polled):
    looks = True if polled else None
    small = frame(b"hello") + frame(b"", 7) + frame(bytes(range(200)), 9, scrambled=True)
    largest = frame(bytes(i % 251 for i in range(8908)))
    several = b"".join(frame(bytes([i]) * 4000, i) for i in range(5))
    write(program, "small-one-read", chunked(small, [0], most, looks))
    write(program, "small-drip", chunked(small, [1] * 12 + [0], most, looks))
    write(program, "largest-frame-split", chunked(largest + frame(b"tail"), [3, 8000, 0], most, looks))
    write(program, "five-frames-then-close", chunked(several, [0], most, False if polled else None))
    write(program, "over-long-size-word", chunked(frame(b"ok") + b"\xff\x7f\x01\x00" + b"x" * 64, [0], most, looks))
    write(program, "cut-tail", chunked(frame(b"whole") + frame(b"cut short")[:7], [5, 0], most, looks))


def packet_seeds():
    p = "fuzz_packet"
    write(p, "build-and-read", Input().integer(0x0102, 0, 0xFFFF, 2)
          .integer(1, 0, 6, 4).integer(5, 0, 8928, 2).bytes(b"abcde")
          .integer(1, 0, 6, 4).integer(3, 0, 8928, 2).bytes(b"fgh")
          .integer(2, 0, 6, 4).integer(6, -2, 8914, 4)
          .integer(3, 0, 6, 4).integer(0xDEADBEEF, 0, 2**32 - 1, 4)
          .integer(5, 0, 6, 4).data())
    loaded = frame(b"payload bytes", 3, scrambled=True)
    write(p, "load-unscramble-read", Input().integer(1, 0, 0xFFFF, 2)
          .integer(0, 0, 6, 4).integer(len(loaded), -4, 8916, 4).integer(2, 0, 16, 4).bytes(b"..")
          .bytes(loaded)
          .integer(4, 0, 6, 4).integer(77, 0, 2**32 - 1, 4)
          .integer(2, 0, 6, 4).integer(8, -2, 8914, 4).data())
    write(p, "load-then-write", Input().integer(1, 0, 0xFFFF, 2)
          .integer(0, 0, 6, 4).integer(8912, -4, 8916, 4).integer(0, 0, 16, 4).bytes(b"\x00\x10" + b"z" * 8910)
          .integer(1, 0, 6, 4).integer(100, 0, 8928, 2).bytes(b"w" * 100)
          .integer(6, 0, 6, 4).data())


def url_seeds():
    p = "fuzz_http_url_form"
    for i, url in enumerate(["http://example.com/index.html", "https://127.0.0.1:8443/a/b?c=d",
                             "HTTPS://Example.com/secure", "ftp:/nothing", "host.only:81", "http://h:99999/x",
                             "http://" + "h" * 1100 + "/p"]):
        write(p, "url-%d" % i, Input().integer(0, 0, 2, 4).string(url).data())
    form = Input().integer(1, 0, 2, 4).integer(3, 0, 54, 4)
    form.string("user").integer(0, 0, 255, 1).string("k7 player")
    form.string("level").integer(1, 0, 255, 1).integer(42, -2**31, 2**31 - 1, 4)
    form.string("n" * 300).integer(0, 0, 255, 1).string("v")
    write(p, "form", form.data())
    write(p, "digest", Input().integer(2, 0, 2, 4).string("password").data())


def head_seeds():
    p = "fuzz_http_head"
    write(p, "ok", b"\x01HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: k7\r\n\r\n")
    write(p, "continue-then-404", b"\x00HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nX: y\r\n\r\n")
    write(p, "redirect-followed", b"\x01HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")
    write(p, "redirect-empty-location", b"\x01HTTP/1.1 301 Moved\r\nLocation:\r\n\r\n")
    write(p, "http2-bare-lf", b"\x00HTTP/2 204\nserver: x\n\n")


def listing_seeds():
    p = "fuzz_ftp_listing"
    mlsd = ("type=cdir;modify=20240101000000; .\r\ntype=pdir; ..\r\ntype=file;size=123456789012; level.pak\r\n"
            "Type=DIR;Size=0; maps\r\ntype=file;size=5; name with spaces.txt\r\n")

    def made_line(seed, directory, size, other, name):
        return (seed.integer(1 if directory else 0, 0, 255, 1).integer(size, 0, 2**64 - 1, 8).string(other)
                .string(name).integer(0, 0, 255, 1))

    write(p, "mlsd", made_line(Input().string("*.pak").string("level.pak").string("/home/game"),
                               False, 123456789012, "modify", "level.pak").bytes(mlsd.encode()).data())
    write(p, "nlst", made_line(Input().string("l?vel*").string(".hidden").string('/a "quoted" dir'),
                               True, 0, "perm", "maps dir").bytes(b"/pub/a.txt\nb.txt\r\n\r\n/deep/dir/c\n").data())
    write(p, "pwd-reply", made_line(Input().string("").string("x").string("/"), False, 2**40, "", "n" * 300)
          .bytes(b'257 "/srv/""odd""/dir" is current directory.').data())


def ftp_path_seeds():
    p = "fuzz_ftp_paths"

    def start(base, reply, remote_dir):
        return Input().integer(base, 0, 3, 4).string(reply).integer(1 if remote_dir else 0, 0, 255, 1)

    write(p, "download-plain", start(0, "/home/game", True).integer(0, 0, 3, 4).string("maps/town/level1.pak")
          .integer(1, 0, 255, 1).data())
    write(p, "download-dotdot", start(1, "/home/game", False).integer(0, 0, 3, 4)
          .string("../../escaped/level.pak").integer(1, 0, 255, 1).data())
    write(p, "download-backslashes", start(2, "\\home\\game", True).integer(0, 0, 3, 4)
          .string("data\\sound\\a.wav").integer(0, 0, 255, 1).string("a.wav").data())
    # a directory name one over the class's limit is refused; one at the limit lands
    write(p, "download-name-limit", start(0, "/home/game", True).integer(0, 0, 3, 4).string("m" * 64 + "/y/e")
          .integer(1, 0, 255, 1).integer(0, 0, 3, 4).string("n" * 63 + "/y/e.pak").integer(1, 0, 255, 1).data())
    write(p, "walks", start(3, "/home/game", True).integer(1, 0, 3, 4).string("x/y/z/")
          .integer(2, 0, 3, 4).string("patch/v2/file.bin").integer(3, 0, 3, 4).string("/home/game/new/dir/").data())


def proxy_header_seeds():
    p = "fuzz_proxy_header"
    v2 = b"\r\n\r\n\x00\r\nQUIT\n"
    write(p, "v1-tcp4-then-frame", b"PROXY TCP4 198.51.100.22 203.0.113.7 35646 80\r\n\x02\x00\x01\x00hi")
    write(p, "v1-tcp6", b"PROXY TCP6 2001:db8::1 ::1 65535 7000\r\n")
    write(p, "v1-unknown", b"PROXY UNKNOWN\r\n")
    write(p, "v2-inet-then-frame", v2 + b"\x21\x11\x00\x0c" + bytes([198, 51, 100, 22, 203, 0, 113, 7, 0x8b, 0x3e, 0, 80])
          + b"\x02\x00\x01\x00hi")
    write(p, "v2-inet6-tlv", v2 + b"\x21\x21\x00\x2b" + bytes(range(32)) + b"\x1f\x40\x1b\x58" + b"\x04\x00\x04abcd")
    write(p, "v2-local", v2 + b"\x20\x00\x00\x00")


def server_tls_seeds():
    """fuzz_server_tls: two flags (after a handshake, close_notify), the listening address (TLS,
    PROXY then TLS, PROXY then plain frames), on a PROXY address whether a header the input
    describes comes first (then its version, family, client address and port), then chunks, each
    chunk after a handshake followed by whether it goes raw (an even byte) or sealed (odd)."""
    p = "fuzz_server_tls"
    # The front of a TLS 1.2 ClientHello record: a handshake record header and the hello's start.
    hello_start = bytes.fromhex("16030100c8010000c40303") + bytes(range(32)) + b"\x00\x00\x02\x13\x01\x01\x00"
    tls, proxy_tls, proxy_plain = 0, 1, 2

    def flags(after_handshake, close_notify, listener=tls):
        return (Input().integer(1 if after_handshake else 0, 0, 255, 1).integer(1 if close_notify else 0, 0, 255, 1)
                .integer(listener, 0, 255, 1))

    def header(seed, version=None, six=False):  # version None: no header from the client
        seed.integer(0 if version is None else 1, 0, 255, 1)
        if version is None:
            return seed
        seed.integer(1 if version == 2 else 0, 0, 255, 1).integer(1 if six else 0, 0, 255, 1)
        if six:
            seed.integer(0x20010db8 << 32, 0, 2 ** 64 - 1, 8).integer(0x77, 0, 2 ** 64 - 1, 8)
        else:
            seed.integer(0xC6336409, 0, 2 ** 32 - 1, 4)
        return seed.integer(40000, 0, 65535, 2)

    def chunk(seed, data, raw=None):
        seed.bytes(data).integer(len(data), 0, 20000, 4)
        if raw is not None:
            seed.integer(0 if raw else 1, 0, 255, 1)
        return seed

    write(p, "raw-hello-start", chunk(flags(False, False), hello_start).data())
    write(p, "raw-garbage", chunk(flags(False, False), b"GET / HTTP/1.1\r\n\r\n").data())
    frames = frame(b"hello") + frame(bytes(300), 2) + frame(b"x" * 40, 3, scrambled=True)
    write(p, "sealed-frames-close-notify", chunk(flags(True, True), frames, raw=False).data())
    write(p, "sealed-frames-truncated", chunk(flags(True, False), frames, raw=False).data())
    write(p, "sealed-then-forged-record", chunk(chunk(flags(True, True), frames, raw=False),
                                                 bytes.fromhex("1703030020") + bytes(32), raw=True).data())
    write(p, "proxy-v1-then-sealed-frames",
          chunk(header(flags(True, True, proxy_tls), 1), frames, raw=False).data())
    write(p, "proxy-v2-ipv6-then-plain-frames", chunk(header(flags(False, False, proxy_plain), 2, True), frames).data())
    write(p, "proxy-missing-before-plain-frames", chunk(header(flags(False, False, proxy_plain)), frames).data())
    write(p, "proxy-line-in-the-fuzz-bytes",
          chunk(header(flags(False, False, proxy_plain)), b"PROXY UNKNOWN\r\n" + frames).data())


def websocket_handshake_seeds():
    p = "fuzz_websocket_handshake"
    def request(line=b"GET /play HTTP/1.1", extra=b"", version=b"13", origin=b"https://game.example"):
        return (line + b"\r\nHost: game.example\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " + version +
                b"\r\nOrigin: " + origin + b"\r\n" + extra + b"\r\n")
    write(p, "upgrade", request())
    write(p, "upgrade-subprotocol-then-frame", request(extra=b"Sec-WebSocket-Protocol: chat, k7\r\n") + b"\x82\x81abcd\x00")
    write(p, "other-path", request(line=b"GET /admin?x=1 HTTP/1.1"))
    write(p, "version-8", request(version=b"8"))
    write(p, "other-origin", request(origin=b"https://evil.example"))
    write(p, "not-http", b"\x02\x00\x01\x00hi")


def websocket_framer_seeds():
    """fuzz_websocket_framer: the client's bytes in front; from the back, per chunk its length
    (0: the rest) and an action byte (low nibble: time step in 100 ms; 0x10 read; 0x20 write a
    message of action >> 6 bytes; 0xFF the owner's close)."""
    p = "fuzz_websocket_framer"
    mask = b"\x37\xfa\x21\x3d"
    def client(opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    def seed(stream, steps):
        s = Input().bytes(stream)
        for length, action in steps:
            s.integer(length, 0, 2048, 4)
            s.integer(action, 0, 255, 1)
        return s.data()
    frames = frame(b"hello") + frame(bytes(300), 2) + frame(b"x" * 40, 3, scrambled=True)
    messages = client(2, frames[:7]) + client(2, frames[7:200], fin=False) + client(9, b"ping") + client(0, frames[200:])
    write(p, "messages-read-and-written", seed(messages, [(5, 0x31), (40, 0x71), (0, 0xB1)]))
    write(p, "messages-dripped", seed(messages, [(1, 0x10)] * 30 + [(0, 0x10)]))
    write(p, "close-after-data", seed(client(2, b"data") + client(8, b"\x03\xe8bye"), [(0, 0x10)]))
    write(p, "text-refused", seed(client(1, b"text"), [(0, 0x10)]))
    write(p, "ping-flood", seed(b"".join(client(9, b"") for _ in range(20)), [(0, 0x10)]))
    write(p, "length-2-pow-63", seed(b"\x82\xff\x80" + bytes(7) + mask + b"zz", [(0, 0x10)]))
    write(p, "long-message", seed(client(2, bytes(range(256)) * 20), [(1000, 0x10), (0, 0xFF)]))


def server_websocket_seeds():
    """fuzz_server_websocket: whether the client upgrades first, whether it sends a close frame,
    the listener (0 ws://, 1 wss://), then chunks, each followed by whether it goes raw (an even
    byte) or wrapped into a binary message (odd)."""
    p = "fuzz_server_websocket"
    def start(upgrade, close, listener):
        return Input().integer(1 if upgrade else 0, 0, 255, 1).integer(1 if close else 0, 0, 255, 1) \
            .integer(listener, 0, 255, 1)
    def chunk(seed, data, raw):
        return seed.bytes(data).integer(len(data), 0, 20000, 4).integer(0 if raw else 1, 0, 255, 1)
    frames = frame(b"hello") + frame(bytes(300), 2) + frame(b"x" * 40, 3, scrambled=True)
    for listener, name in ((0, "ws"), (1, "wss")):
        write(p, name + "-frames-in-messages-close",
              chunk(chunk(start(True, True, listener), frames[:7], False), frames[7:], False).data())
        write(p, name + "-messages-then-raw-text-frame",
              chunk(chunk(start(True, False, listener), frames, False), b"\x81\x82abcd\x01\x02", True).data())
    write(p, "ws-no-upgrade-frames", chunk(start(False, False, 0), frames, True).data())
    write(p, "ws-raw-upgrade-from-another-page",
          chunk(start(False, False, 0), b"GET /play HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                b"Origin: https://evil.example\r\n\r\n", True).data())


def main():
    stream_seeds("fuzz_session_receive", 2 * 8912, polled=False)
    for program in ("fuzz_client_socket", "fuzz_client_socket2", "fuzz_tcp_socket"):
        stream_seeds(program, 3 * 8912, polled=True)
    packet_seeds()
    url_seeds()
    head_seeds()
    listing_seeds()
    ftp_path_seeds()
    proxy_header_seeds()
    server_tls_seeds()
    websocket_handshake_seeds()
    websocket_framer_seeds()
    server_websocket_seeds()


if __name__ == "__main__":
    main()
