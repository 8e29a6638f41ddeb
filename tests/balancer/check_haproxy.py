#!/usr/bin/python3
"""HAProxy with the example configuration (examples/haproxy/haproxy.cfg) in front of two
echo_server processes that expect the PROXY protocol from 127.0.0.1. Clients connect through the
balancer from several source addresses (127.0.0.2, 127.0.0.3, ...) and the test checks that:
- every client's frame comes back;
- the sessions of each server see the clients' own addresses and ports (echo_server --peers),
  every client on exactly one server, and both servers are used;
- each server's statistics file counts its own clients (k7_sessions);
- stopping one server ends its clients' connections only: the other server's clients still get
  their frames back and its statistics still count them, and once HAProxy's health checks mark
  the stopped server down a new client goes to the other.

Usage: check_haproxy.py ECHO_SERVER HAPROXY_CFG
Exit 0 when every check holds, 1 on a failed check, 77 (a skip, with the reason on standard
output) when haproxy is not installed or cannot run here.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from k7check import SKIP, fail, skip, wait_for  # noqa: E402

CLIENTS = 8


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def frame(data, protocol=7):
    return struct.pack("<HH", len(data), protocol) + data


class EchoServer:
    """One echo_server process: its port, the peers its sessions saw, its statistics file."""

    def __init__(self, program, name, work):
        self.name = name
        self.stats = os.path.join(work, name + ".prom")
        self.process = subprocess.Popen(
            [program, "--port", "0", "--bind", "127.0.0.1", "--proxy-protocol", "127.0.0.1", "--peers",
             "--stats", self.stats, "--workers", "2", "--sessions", "64"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        wait_for(lambda: self.port() is not None, 20, name + " to listen")

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def port(self):
        for line in self.output():
            found = re.match(r"listening on 127\.0\.0\.1:(\d+) ", line)
            if found:
                return int(found.group(1))
        if self.process.poll() is not None:
            fail("%s exited %d: %s" % (self.name, self.process.returncode, "\n".join(self.output())))
        return None

    def players(self):
        """The peers its sessions saw other than the balancer itself (its health checks)."""
        peers = [line.split()[-1] for line in self.output() if line.startswith("connection from ")]
        return [p for p in peers if not p.startswith("127.0.0.1:")]

    def sessions(self):
        try:
            with open(self.stats) as text:
                found = re.search(r"^k7_sessions (\d+)$", text.read(), re.M)
        except OSError:
            return None
        return int(found.group(1)) if found else None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                fail(self.name + " did not stop on SIGTERM")


def server_states(run_dir):
    """{server name: status} from HAProxy's admin socket ("show stat" CSV)."""
    try:
        with socket.socket(socket.AF_UNIX) as admin:
            admin.settimeout(5)
            admin.connect(os.path.join(run_dir, "haproxy.sock"))
            admin.sendall(b"show stat\n")
            text = b""
            while True:
                chunk = admin.recv(65536)
                if not chunk:
                    break
                text += chunk
    except OSError:
        return {}
    lines = text.decode().splitlines()
    if not lines or not lines[0].startswith("# "):
        return {}
    header = lines[0][2:].split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        if row.get("pxname") == "echo_servers" and row.get("svname") not in ("BACKEND", None):
            states[row["svname"]] = row.get("status", "")
    return states


def echo_once(client, data):
    client.sendall(frame(data))
    expected = frame(data)
    got = b""
    while len(got) < len(expected):
        chunk = client.recv(len(expected) - len(got))
        if not chunk:
            return None
        got += chunk
    return got == expected


def ends(client, seconds):
    """True when the connection ends (end of stream or reset) within seconds."""
    client.settimeout(seconds)
    try:
        while client.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def main():
    echo_server, config = sys.argv[1:3]
    haproxy = shutil.which("haproxy")
    if not haproxy:
        skip("haproxy is not installed (Debian package haproxy; scripts/setup.sh)")
    version = subprocess.run([haproxy, "-v"], capture_output=True, text=True)
    if version.returncode != 0:
        skip("haproxy cannot run here: " + (version.stderr or version.stdout).strip())
    work = tempfile.mkdtemp(prefix="k7haproxy-")
    servers, balancer, clients = [], None, []
    try:
        servers = [EchoServer(echo_server, "echo1", work), EchoServer(echo_server, "echo2", work)]
        front = free_port()
        environment = dict(os.environ, K7_FRONTEND="127.0.0.1:%d" % front, K7_RUN_DIR=work,
                           K7_SERVER1="127.0.0.1:%d" % servers[0].port(), K7_SERVER2="127.0.0.1:%d" % servers[1].port())
        log = open(os.path.join(work, "haproxy.log"), "w+")
        balancer = subprocess.Popen([haproxy, "-db", "-f", config], env=environment, stdout=log, stderr=log)

        def both_up():
            if balancer.poll() is not None:
                log.seek(0)
                fail("haproxy exited %d: %s" % (balancer.returncode, log.read()))
            return server_states(work) == {"echo1": "UP", "echo2": "UP"}
        wait_for(both_up, 30, "haproxy to find both echo servers up")

        for i in range(CLIENTS):
            client = socket.socket()
            client.bind(("127.0.0.%d" % (2 + i), 0))
            client.connect(("127.0.0.1", front))
            client.settimeout(10)
            clients.append(client)
            if not echo_once(client, b"player %d says hello" % i):
                fail("client %d (from %s) did not get its frame back" % (i, client.getsockname()))
        addresses = {"%s:%d" % client.getsockname(): client for client in clients}

        def players_seen():
            seen = servers[0].players() + servers[1].players()
            return sorted(seen) == sorted(addresses)
        wait_for(players_seen, 10, "the servers to see every client's own address once: saw %s and %s, clients %s"
                 % (servers[0].players(), servers[1].players(), sorted(addresses)))
        split = [server.players() for server in servers]
        if not split[0] or not split[1]:
            fail("the balancer used one server only: %s" % split)
        for server, own in zip(servers, split):
            wait_for(lambda: server.sessions() == len(own), 10, "%s's statistics to count its %d clients"
                     % (server.name, len(own)))
        print("%d clients from 127.0.0.2-%d through haproxy: echo1 saw %s, echo2 saw %s"
              % (CLIENTS, 1 + CLIENTS, split[0], split[1]))

        servers[0].stop()
        for peer in split[0]:
            if not ends(addresses[peer], 10):
                fail("client %s of the stopped server was not disconnected within 10 s" % peer)
        for peer in split[1]:
            if not echo_once(addresses[peer], b"still here"):
                fail("client %s of the running server lost its connection when the other server stopped" % peer)
        wait_for(lambda: servers[1].sessions() == len(split[1]), 10, "echo2's statistics to still count its %d clients"
                 % len(split[1]))
        wait_for(lambda: server_states(work).get("echo1") == "DOWN", 20, "haproxy to mark the stopped server down")
        late = socket.socket()
        late.bind(("127.0.0.%d" % (2 + CLIENTS), 0))
        late.connect(("127.0.0.1", front))
        late.settimeout(10)
        clients.append(late)
        if not echo_once(late, b"a player who came later"):
            fail("a client that connected after echo1 went down did not get its frame back")
        wait_for(lambda: "%s:%d" % late.getsockname() in servers[1].players(), 10,
                 "echo2 to see the client that connected after echo1 went down")
        print("after echo1 stopped: its %d clients were disconnected, echo2's %d still echo, a new client went to echo2"
              % (len(split[0]), len(split[1])))
    finally:
        for client in clients:
            client.close()
        if balancer and balancer.poll() is None:
            balancer.terminate()
            try:
                balancer.wait(timeout=20)
            except subprocess.TimeoutExpired:
                balancer.kill()
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
