#!/usr/bin/env python3
"""Start-up time and peak memory of the program against the floor (a minimal web-view program).

Both load the same page from a server on 127.0.0.1; the page reports that it has loaded by
fetching /loaded from its onload handler. Start-up is the time from launch until that request
arrives; memory is the largest resident set of the whole process tree (the UI process and the
web view's helper processes) seen while the page loads and for a moment after, as the sum of the
processes' resident sets (RSS, which counts shared library pages once per process) and as the sum
of their proportional sets (PSS, which splits shared pages between the processes that map them,
so that the sum is what the tree really holds).

    startup_bench.py PROGRAM MINIMAL [RUNS]
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>
<body><h1>Start-up</h1><p>A page like the web application's first screen.</p>
<script>addEventListener('load', () => fetch('/loaded'));</script></body></html>"""

loaded = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/loaded":
            loaded.set()
            body = b"ok"
        else:
            body = PAGE
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tree_memory_kib(root):
    """(RSS, PSS) of `root` and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    rss, pss, todo = 0, 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def measure(command, env):
    loaded.clear()
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak_rss = peak_pss = 0
    seconds = None
    settle_until = None
    while True:
        rss, pss = tree_memory_kib(proc.pid)
        peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
        now = time.monotonic()
        if seconds is None and loaded.is_set():
            seconds = now - start
            settle_until = now + 1.0
        if settle_until is not None and now >= settle_until:
            break
        if now - start > 60:
            break
        time.sleep(0.01)
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if seconds is None:
        raise SystemExit(f"{command[0]}: the page never reported that it loaded")
    return seconds, peak_rss, peak_pss


def main():
    program, minimal = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    home = tempfile.mkdtemp()
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
               XDG_DATA_HOME=f"{home}/data", QUILLARET_APP_URL=url)
    env.pop("QUILLARET_SPIKE_LOCAL", None)
    results = {"program": [], "floor": []}
    try:
        measure([minimal, url], env)  # warm-up: caches of both share the same libraries
        measure([program], env)
        for _ in range(runs):
            results["floor"].append(measure([minimal, url], env))
            results["program"].append(measure([program], env))
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    def med(name, i):
        return statistics.median(r[i] for r in results[name])

    print(f"runs: {runs} each, alternating")
    print(f"start-up until loaded  program {med('program', 0) * 1000:7.1f} ms   "
          f"floor {med('floor', 0) * 1000:7.1f} ms   ratio {med('program', 0) / med('floor', 0):.2f}")
    for label, i in (("peak RSS of the tree ", 1), ("peak PSS of the tree ", 2)):
        print(f"{label}  program {med('program', i) / 1024:7.1f} MiB  "
              f"floor {med('floor', i) / 1024:7.1f} MiB  ratio {med('program', i) / med('floor', i):.2f}")


if __name__ == "__main__":
    main()
