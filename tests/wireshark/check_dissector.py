#!/usr/bin/python3
"""Captures the demo echo server's traffic on loopback and checks that tshark, with the k7frame
Lua dissector, decodes every frame with the right fields: several frames in one segment, a frame
split across segments, a scrambled frame (descrambled with the key preference, flagged without
it), the largest frame, and an over-long size word marked as malformed; once over IPv4 (127.0.0.1)
and once over IPv6 (::1), and then over TLS: the echo server and `k7frame send` speak TLS, write
their session keys where SSLKEYLOGFILE says, and tshark, given that key log, finds the same frames
inside the decrypted records. Last, both again inside WebSocket (echo_server --websocket,
`k7frame send --ws`, ws:// and wss://): the dissector on the WebSocket port, under Wireshark's own
WebSocket dissector, finds the same frames in the binary messages, a frame cut across messages
put back together.

Usage: check_dissector.py K7FRAME ECHO_SERVER DISSECTOR
Exit 0 when every check holds, 1 on a failed check, 77 (a skip, with the reason on standard
output) when this machine cannot capture: no tshark/dumpcap, or no right to capture on lo.
"""
import base64
import os
import shutil
import ssl
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from k7check import SKIP, fail, skip, wait_for  # noqa: E402

KEY = 0x1234


def free_port(host):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def accepts(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def pattern(n, seed):
    return bytes((i * 31 + seed * 7 + 1) & 0xFF for i in range(n))


class Session:
    """One `k7frame send` run: its frames (protocol, data) and how it writes them."""

    def __init__(self, name, frames, write=(), scramble=False):
        self.name, self.frames, self.write, self.scramble = name, frames, list(write), scramble

    def arguments(self, directory):
        args = []
        for index, (protocol, data) in enumerate(self.frames):
            path = os.path.join(directory, "%s-%d" % (self.name, index))
            with open(path, "wb") as out:
                out.write(data)
            args += ["--protocol", str(protocol), "--file", path]
        if self.scramble:
            args += ["--scramble", hex(KEY)]
        return args + self.write + ["--no-dump", "--timeout", "20"]


SESSIONS = [
    Session("together", [(7, b"hello"), (8, b"\x00\x01\xff"), (8, b"")], ["--chunk", "100000"]),
    Session("split", [(9, pattern(3000, 1))], ["--chunk", "1000", "--gap", "0.05"]),
    Session("scrambled", [(513, b"secret")], scramble=True),
    Session("largest", [(65535, pattern(8908, 2))]),
]


def fields(element, name):
    return [f for f in element.iter("field") if f.get("name") == name]


def decoded_frames(pdml, port):
    """Per TCP stream and direction, the frames tshark decoded: one dict per frame, in order."""
    streams = {}
    for packet in ElementTree.fromstring(pdml).iter("packet"):
        tcp = [p for p in packet.iter("proto") if p.get("name") == "tcp"]
        if not tcp:
            continue
        stream = int(fields(tcp[0], "tcp.stream")[0].get("show"))
        to_server = int(fields(tcp[0], "tcp.dstport")[0].get("show")) == port
        number = int(fields(packet, "frame.number")[0].get("show"))
        # A frame cut across segments is put back together by TCP, or inside TLS by the TLS layer.
        segments = [int(f.get("show")) for name in ("tcp.segment.count", "tls.segment.count")
                    for f in fields(packet, name)]
        for proto in [p for p in packet.iter("proto") if p.get("name") == "k7frame"]:
            # Inside WebSocket, the dissector puts a frame cut across messages back together.
            messages = [int(f.get("show")) for f in fields(proto, "k7frame.ws_messages")]
            frame = {"packet": number, "segments": max(segments + messages, default=1)}
            for name in ("length", "scrambled", "protocol", "data", "descrambled.protocol", "descrambled.data"):
                found = fields(proto, "k7frame." + name)
                if found:
                    frame[name] = found[0].get("value") if name.endswith("data") else found[0].get("show")
            frame["experts"] = [f.get("name") for f in proto.iter("field") if f.get("name", "").startswith("k7frame.")
                                and f.get("name") in ("k7frame.over_long", "k7frame.still_scrambled")]
            streams.setdefault(stream, {True: [], False: []})[to_server].append(frame)
    return streams


def expect_frame(frame, protocol, data, scrambled, keyed, where):
    def check(condition, what):
        if not condition:
            fail("%s: %s; tshark gave %s" % (where, what, frame))
    check(int(frame.get("length", -1)) == len(data), "data length %d" % len(data))
    check((frame.get("scrambled") in ("1", "True")) == scrambled, "scramble flag %s" % scrambled)
    if scrambled and keyed:
        check(int(frame.get("descrambled.protocol", -1)) == protocol, "descrambled protocol %d" % protocol)
        check(frame.get("descrambled.data", "") == data.hex(), "descrambled data")
        check(int(frame["protocol"]) != protocol or frame.get("data", "") != data.hex(), "scrambled bytes on the wire")
    elif scrambled:
        check("k7frame.still_scrambled" in frame["experts"], "a note that the frame is still scrambled")
        check("descrambled.protocol" not in frame, "no descrambled fields without a key")
    else:
        check(int(frame.get("protocol", -1)) == protocol, "protocol %d" % protocol)
        check(frame.get("data", "") == data.hex(), "data")


def check_capture(streams, keyed, label):
    ordered = [streams[s] for s in sorted(streams)]
    if len(ordered) != len(SESSIONS) + 1:
        fail("%s: %d k7 TCP streams decoded, %d made" % (label, len(ordered), len(SESSIONS) + 1))
    for session, stream in zip(SESSIONS, ordered):
        for to_server in (True, False):
            where = "%s, %s, %s" % (label, session.name, "client to server" if to_server else "echo")
            got = stream[to_server]
            if len(got) != len(session.frames):
                fail("%s: %d frames decoded, %d sent: %s" % (where, len(got), len(session.frames), got))
            for index, ((protocol, data), frame) in enumerate(zip(session.frames, got)):
                expect_frame(frame, protocol, data, session.scramble, keyed, "%s, frame %d" % (where, index + 1))
    together = ordered[0][True]
    if len({frame["packet"] for frame in together}) != 1:
        fail("%s: the three frames written at once did not travel in one segment: %s" % (label, together))
    split = ordered[1][True][0]
    if split["segments"] < 3:
        fail("%s: the split frame was not reassembled from 3 segments: %s" % (label, split))
    bad = ordered[-1][True]
    if not bad or "k7frame.over_long" not in bad[0]["experts"]:
        fail("%s: the over-long size word is not marked malformed: %s" % (label, bad))


class Plain:
    """Frames straight over TCP: the dissector on the TCP port."""
    name = "TCP"
    environment = None

    def server_arguments(self):
        return []

    def send_arguments(self, host, port):
        return [host, str(port)]

    def connect(self, host, port):
        return socket.create_connection((host, port))

    def decodings(self, port):
        """(tshark options, whether the scramble key is given, label) of each decoding."""
        return [(["-o", "k7frame.port:%d" % port, "-o", "k7frame.key:%s" % hex(KEY)], True, "port preference with the key"),
                (["-d", "tcp.port==%d,k7frame" % port], False, "Decode As without a key")]


def run_openssl(arguments, work):
    done = subprocess.run(["openssl"] + arguments, cwd=work, capture_output=True, text=True)
    if done.returncode != 0:
        fail("openssl %s exited %d: %s" % (arguments[0], done.returncode, done.stderr))


class Tls:
    """Frames inside TLS: a CA and a server certificate for 127.0.0.1 and ::1 made now, both peers
    writing their session keys to one key log, the dissector on the TLS port with those keys."""
    name = "TLS"

    def __init__(self, work):
        self.ca, self.cert, self.key = (os.path.join(work, n) for n in ("ca.pem", "server.pem", "server.key"))
        self.keys = os.path.join(work, "keys.log")
        self.environment = dict(os.environ, SSLKEYLOGFILE=self.keys)
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run_openssl(["req", "-x509"] + curve + ["-keyout", "ca.key", "-out", self.ca, "-days", "2",
                                                "-subj", "/CN=k7 dissector test CA"], work)
        run_openssl(["req"] + curve + ["-keyout", self.key, "-out", "server.csr", "-subj", "/CN=k7 dissector test"], work)
        with open(os.path.join(work, "server.ext"), "w") as extensions:
            extensions.write("subjectAltName=IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
                             "extendedKeyUsage=serverAuth\n")
        run_openssl(["x509", "-req", "-in", "server.csr", "-CA", self.ca, "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", self.cert, "-days", "2", "-extfile", "server.ext"], work)

    def server_arguments(self):
        return ["--tls-cert", self.cert, "--tls-key", self.key]

    def send_arguments(self, host, port):
        return [host, str(port), "--tls", "--ca", self.ca, "--server-name", host]

    def connect(self, host, port):
        context = ssl.create_default_context(cafile=self.ca)
        context.keylog_filename = self.keys
        return context.wrap_socket(socket.create_connection((host, port)), server_hostname=host)

    def decodings(self, port):
        keys = ["-o", "tls.keylog_file:" + self.keys]
        return [(keys + ["-o", "k7frame.tls_port:%d" % port, "-o", "k7frame.key:%s" % hex(KEY)], True,
                 "TLS port preference with the key"),
                (keys + ["-d", "tls.port==%d,k7frame" % port], False, "TLS Decode As without a key")]


class WebSocket:
    """Frames in the binary messages of a WebSocket listener, plain (ws://) or over the TLS of tls
    (wss://): the dissector on the WebSocket port, Wireshark's HTTP and WebSocket dissectors below
    it; `k7frame send --ws` writes each piece of --chunk as one message."""
    PATH = "/k7"

    def __init__(self, tls=None):
        self.tls = tls
        self.name = "WebSocket over TLS" if tls else "WebSocket"
        self.environment = tls.environment if tls else None

    def server_arguments(self):
        return (self.tls.server_arguments() if self.tls else []) + ["--websocket", self.PATH]

    def send_arguments(self, host, port):
        url = "%s://%s:%d%s" % ("wss" if self.tls else "ws", "[%s]" % host if ":" in host else host, port, self.PATH)
        return ["--ws", url] + (["--ca", self.tls.ca, "--server-name", host] if self.tls else [])

    def connect(self, host, port):
        """A peer that upgrades, then sends the bytes of its send() as one masked binary message."""
        peer = self.tls.connect(host, port) if self.tls else socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        peer.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      % (self.PATH, host, port, key)).encode())
        peer.settimeout(20)
        answer = b""
        while b"\r\n\r\n" not in answer:
            got = peer.recv(1000)
            if not got:
                fail("the echo server closed the upgrade: %r" % answer)
            answer += got
        if not answer.startswith(b"HTTP/1.1 101 "):
            fail("the echo server refused the upgrade: %r" % answer)
        return MaskedMessages(peer)

    def decodings(self, port):
        if self.tls:
            keys = ["-o", "tls.keylog_file:" + self.tls.keys]
            port_options = keys + ["-o", "k7frame.wss_port:%d" % port]
        else:
            port_options = ["-o", "k7frame.ws_port:%d" % port]
        return [(port_options + ["-o", "k7frame.key:%s" % hex(KEY)], True, "%s port preference with the key" % self.name),
                (port_options, False, "%s port preference without a key" % self.name)]


class MaskedMessages:
    """A connected WebSocket client's socket whose sendall() sends one masked binary message."""

    def __init__(self, peer):
        self.peer = peer

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.peer.close()

    def getsockname(self):
        return self.peer.getsockname()

    def settimeout(self, seconds):
        self.peer.settimeout(seconds)

    def recv(self, count):
        return self.peer.recv(count)

    def sendall(self, payload):
        mask = os.urandom(4)
        assert len(payload) < 126
        self.peer.sendall(bytes([0x82, 0x80 | len(payload)]) + mask
                          + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_to_end(peer):
    """Reads until the server ends the connection (a TLS peer may end it without close_notify)."""
    peer.settimeout(20)
    try:
        while peer.recv(100):
            pass
    except (ssl.SSLError, ConnectionResetError):
        pass


def capture_and_check(k7frame, echo_server, dissector, host, work, transport):
    """One capture of the echo server on host (an address of lo) and its checks."""
    port = free_port(host)
    server = subprocess.Popen([echo_server, "--port", str(port), "--bind", host, "--workers", "2", "--sessions", "16"]
                              + transport.server_arguments(), env=transport.environment,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    capture = None
    try:
        wait_for(lambda: accepts(host, port), 20, "echo_server to listen on " + host)
        capture_file = os.path.join(work, "k7-%s-%d.pcapng" % (transport.name, port))
        capture_log = open(os.path.join(work, "dumpcap.log"), "w+")
        capture = subprocess.Popen(["dumpcap", "-i", "lo", "-f", "tcp port %d" % port, "-w", capture_file],
                                   stdout=capture_log, stderr=capture_log)
        def server_fins(client_port=None):
            """How many FINs of the server (to client_port, or to anyone) the capture holds."""
            if capture.poll() is not None:  # "Capturing on" comes before a refusal: this is the word
                capture_log.seek(0)
                skip("dumpcap cannot capture on lo here: " + capture_log.read().strip())
            wanted = "tcp.flags.fin == 1 && tcp.srcport == %d" % port
            if client_port:
                wanted += " && tcp.dstport == %d" % client_port
            shown = subprocess.run(["tshark", "-r", capture_file, "-Y", wanted], capture_output=True, text=True)
            return len(shown.stdout.splitlines()) if shown.returncode == 0 else 0
        def probe_captured():  # connections without frames, until the capture shows one
            accepts(host, port)
            return server_fins() > 0
        wait_for(probe_captured, 30, "dumpcap to capture a probe connection on lo")

        for session in SESSIONS:
            run = subprocess.run([k7frame, "send"] + transport.send_arguments(host, port) + session.arguments(work),
                                 env=transport.environment,
                                 capture_output=True, text=True)
            if run.returncode != 0:
                fail("k7frame send (%s) exited %d:\n%s%s" % (session.name, run.returncode, run.stdout, run.stderr))
        with transport.connect(host, port) as raw:  # a peer outside the framing
            last_port = raw.getsockname()[1]
            raw.sendall(b"\xff\xff\x00\x00")
            read_to_end(raw)

        # Connections ran one after another: everything is in the capture once the last one's close is.
        wait_for(lambda: server_fins(last_port) > 0, 20, "the capture to hold the last connection's close")
        capture.send_signal(signal.SIGINT)
        capture.wait(timeout=20)

        def decode(options):
            shown = subprocess.run(["tshark", "-r", capture_file, "-X", "lua_script:" + dissector, "-T", "pdml"]
                                   + options, capture_output=True, text=True)
            if shown.returncode != 0:
                fail("tshark exited %d: %s" % (shown.returncode, shown.stderr))
            return decoded_frames(shown.stdout, port)

        for options, keyed, label in transport.decodings(port):
            check_capture(decode(options), keyed, "%s, %s" % (host, label))
        print("tshark decoded every frame of %d %s connections on %s port %d"
              % (len(SESSIONS) + 1, transport.name, host, port))
    finally:
        if capture and capture.poll() is None:
            capture.kill()
            capture.wait()
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()


def main():
    k7frame, echo_server, dissector = sys.argv[1:4]
    for tool in ("tshark", "dumpcap"):
        if not shutil.which(tool):
            skip("%s is not installed (Debian packages tshark and wireshark-common; scripts/setup.sh)" % tool)
    work = tempfile.mkdtemp(prefix="k7dissector-")
    try:
        tls = Tls(work)
        for transport in (Plain(), tls, WebSocket(), WebSocket(tls)):
            for host in ("127.0.0.1", "::1"):
                capture_and_check(k7frame, echo_server, dissector, host, work, transport)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
