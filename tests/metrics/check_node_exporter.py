#!/usr/bin/python3
"""The statistics file of the demo echo server, read by a real collector: the Prometheus node
exporter's textfile collector. Checks that

- the exporter reads the file without a parse error (node_textfile_scrape_error 0);
- its /metrics answer carries every k7_ series of the file, with the file's labels and types, and
  the values of traffic driven through the server (3 frames in and out, 1 connection accepted and
  ended by the peer);
- every query of the Grafana dashboard names only series of that answer, and the dashboard shows
  every family of the file.

Usage: check_node_exporter.py ECHO_SERVER DASHBOARD
Exit 0 when every check holds, 1 on a failed check, 77 (a skip, with the reason) when the node
exporter is not installed.
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from k7check import SKIP, fail, skip, wait_for  # noqa: E402

FRAMES = 3


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def samples(text, prefix="k7_"):
    """{(name, sorted labels): value} and {family: type} of the families whose names start with prefix."""
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        if not family.name.startswith(prefix):
            continue
        types[family.name] = family.type
        for s in family.samples:
            values[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return values, types


def exchange_frames(port):
    """Sends FRAMES frames of protocol 7, reads their echoes, and closes (the peer's close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        for i in range(FRAMES):
            body = bytes([i]) * (10 + i)
            client.sendall(struct.pack("<HH", len(body), 7) + body)
        expected = sum(4 + 10 + i for i in range(FRAMES))
        received = b""
        while len(received) < expected:
            chunk = client.recv(65536)
            if not chunk:
                fail("echo_server closed before echoing %d frames" % FRAMES)
            received += chunk


def start_node_exporter(exporter, textfile_dir, log_path):
    log = open(log_path, "w")
    process = subprocess.Popen(
        [exporter, "--web.listen-address=127.0.0.1:0", "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + textfile_dir], stdout=log, stderr=subprocess.STDOUT)
    address = wait_for(lambda: re.search(r'msg="Listening on" address=(127\.0\.0\.1:\d+)', read_text(log_path)),
                       20, "the node exporter to listen")
    return process, address.group(1)


def check_series(metrics, file_values, file_types):
    errors = [s for s in text_string_to_metric_families(metrics) if s.name == "node_textfile_scrape_error"]
    if not errors or errors[0].samples[0].value != 0:
        fail("the node exporter could not read the statistics file:\n" + metrics)
    served, served_types = samples(metrics)
    missing = sorted(set(file_values) - set(served))
    if missing:
        fail("series of the file missing from /metrics: %s" % missing)
    extra = sorted(set(served) - set(file_values))
    if extra:
        fail("k7_ series in /metrics that the file does not hold: %s" % extra)
    if served_types != file_types:
        fail("types differ: file %s, /metrics %s" % (file_types, served_types))
    settled = {("k7_frames_received_total", ()): FRAMES,
               ("k7_frames_sent_total", ()): FRAMES,
               ("k7_connections_accepted_total", ()): 1,
               ("k7_sessions_closed_total", (("reason", "peer"),)): 1,
               ("k7_sessions", ()): 0,
               ("k7_workers", ()): 2}
    for key, value in settled.items():
        if served[key] != value:
            fail("%s%s is %s in /metrics, expected %s" % (key[0], dict(key[1]), served[key], value))
    return served


def check_dashboard(path, served, file_types):
    with open(path, encoding="utf-8") as f:
        dashboard = json.load(f)
    panels = [p for p in dashboard["panels"] if p["type"] != "row"]
    ids = [p["id"] for p in dashboard["panels"]]
    if len(ids) != len(set(ids)):
        fail("dashboard panel ids repeat: %s" % ids)
    served_names = {name for name, _ in served}
    used = set()
    for panel in panels:
        if not panel.get("targets"):
            fail("dashboard panel %r has no query" % panel["title"])
        for target in panel["targets"]:
            for name in re.findall(r"\bk7_[a-z_]+", target["expr"]):
                if name not in served_names:
                    fail("dashboard panel %r queries %s, which the server does not write" % (panel["title"], name))
                used.add(name)
    variable = dashboard["templating"]["list"][0]["query"]["query"]
    for name in re.findall(r"\bk7_[a-z_]+", variable):
        if name not in served_names:
            fail("dashboard variable queries %s, which the server does not write" % name)
    # The parser may name a counter family without the "_total" its series carry.
    unused = sorted(f for f in file_types if not {f, f + "_total"} & used)
    if unused:
        fail("families the dashboard does not show: %s" % unused)
    print("dashboard: %d panels, %d series names, all written by the server" % (len(panels), len(used)))


def main():
    echo_server, dashboard = sys.argv[1:3]
    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if not exporter:
        skip("the Prometheus node exporter is not installed (Debian: prometheus-node-exporter)")
    work = tempfile.mkdtemp(prefix="k7metrics.")
    textfile_dir = os.path.join(work, "textfile")
    os.mkdir(textfile_dir)
    stats = os.path.join(textfile_dir, "k7.prom")
    server_log = os.path.join(work, "server.log")
    processes = []
    try:
        with open(server_log, "w") as log:
            processes.append(subprocess.Popen([echo_server, "--port", "0", "--workers", "2", "--sessions", "4",
                                               "--stats", stats], stdout=log, stderr=subprocess.STDOUT))
        port = int(wait_for(lambda: re.search(r"^listening on 127\.0\.0\.1:(\d+)", read_text(server_log), re.M),
                            20, "echo_server to listen").group(1))
        exchange_frames(port)
        # The file is rewritten every second: wait until it holds the finished exchange.
        def settled():
            values, types = samples(read_text(stats))
            done = values.get(("k7_sessions_closed_total", (("reason", "peer"),))) == 1 and \
                values.get(("k7_frames_sent_total", ())) == FRAMES and values.get(("k7_sessions", ())) == 0
            return (values, types) if done else None
        file_values, file_types = wait_for(settled, 20, "the statistics file to show the exchange")
        print("statistics file: %d k7_ series in %d families" % (len(file_values), len(file_types)))

        exporter_process, address = start_node_exporter(exporter, textfile_dir, os.path.join(work, "exporter.log"))
        processes.append(exporter_process)
        with urllib.request.urlopen("http://%s/metrics" % address, timeout=10) as answer:
            metrics = answer.read().decode("utf-8")
        served = check_series(metrics, file_values, file_types)
        print("node exporter at %s serves all %d series; frames in/out %d/%d, closed by peer %d" % (
            address, len(served), served[("k7_frames_received_total", ())], served[("k7_frames_sent_total", ())],
            served[("k7_sessions_closed_total", (("reason", "peer"),))]))
        for line in metrics.splitlines():
            if line.startswith(("k7_frames_received_total", "k7_sessions_closed_total", "node_textfile_scrape_error")):
                print("  " + line)
        check_dashboard(dashboard, served, file_types)
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
