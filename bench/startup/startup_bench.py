#!/usr/bin/env python3
"""Start-up time and peak memory of the program against the floor (a minimal web-view program).

Both load the same page from a server on 127.0.0.1; the page reports that it has loaded by
fetching /loaded from its onload handler. Start-up is the time from launch until that request
arrives; memory is the largest resident set of the whole process tree (the UI process and the
web view's helper processes) seen while the page loads and for a moment after, as the sum of the
processes' resident sets (RSS, which counts shared library pages once per process) and as the sum
of their proportional sets (PSS, which splits shared pages between the processes that map them,
so that the sum is what the tree really holds). For the program it also notes when its title bar
is first drawn (the brand name's colour on screen, seen by TITLE_PROBE), so that the content
does not get ahead at the title bar's expense.

    startup_bench.py PROGRAM MINIMAL TITLE_PROBE [RUNS]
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
# When the current run's page was first requested and when it reported its load event.
moments = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/loaded":
            moments.setdefault("loaded", time.monotonic())
            loaded.set()
            body = b"ok"
        else:
            moments.setdefault("document", time.monotonic())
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


# The brand name's colour in the title bar, light and dark.
TITLE_COLOURS = ("df4d44", "f0655c")


def measure(command, env, probe, title_bar):
    """A dict: seconds from launch until loaded, from the page's request until loaded, until the
    title bar is drawn (None without one), and the peak RSS and PSS of the tree in KiB. The probe
    watches the screen in every run, so that both programs share its cost."""
    loaded.clear()
    moments.clear()
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = subprocess.Popen([probe, str(proc.pid), *TITLE_COLOURS], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    peak_rss = peak_pss = 0
    seconds = None
    settle_until = None
    while True:
        now = time.monotonic()
        if settle_until is None or now < settle_until:
            rss, pss = tree_memory_kib(proc.pid)
            peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
        if seconds is None and loaded.is_set():
            seconds = now - start
            settle_until = now + 1.0
        # The title bar may be drawn after the content has loaded: the run lasts until it is.
        title_pending = title_bar and watcher.poll() is None
        if settle_until is not None and now >= settle_until and not title_pending:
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
    title = None
    if title_bar and watcher.poll() is not None:
        out, _ = watcher.communicate()
        title = float(out) - start if out.strip() else None
    else:
        watcher.kill()
        watcher.wait()
    if seconds is None:
        raise SystemExit(f"{command[0]}: the page never reported that it loaded")
    if title_bar and title is None:
        raise SystemExit(f"{command[0]}: its title bar was never seen on screen")
    return {"loaded": moments["loaded"] - start, "document": moments["loaded"] - moments["document"],
            "title": title, "rss": peak_rss, "pss": peak_pss}


def main():
    program, minimal, probe = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    home = tempfile.mkdtemp()
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
               XDG_DATA_HOME=f"{home}/data", QUILLARET_APP_URL=url)
    env.pop("QUILLARET_SPIKE_LOCAL", None)
    results = {"program": [], "floor": []}
    try:
        measure([minimal, url], env, probe, False)  # warm-up: caches of both share the same libraries
        measure([program], env, probe, True)
        load_before = os.getloadavg()
        for _ in range(runs):
            results["floor"].append(measure([minimal, url], env, probe, False))
            results["program"].append(measure([program], env, probe, True))
        load_after = os.getloadavg()
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    def med(name, key):
        return statistics.median(r[key] for r in results[name])

    print(f"runs: {runs} each, alternating; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    for label, key in (("start-up until loaded ", "loaded"), ("page request to loaded", "document")):
        print(f"{label}  program {med('program', key) * 1000:7.1f} ms   "
              f"floor {med('floor', key) * 1000:7.1f} ms   ratio {med('program', key) / med('floor', key):.2f}")
    for label, key in (("peak RSS of the tree  ", "rss"), ("peak PSS of the tree  ", "pss")):
        print(f"{label}  program {med('program', key) / 1024:7.1f} MiB  "
              f"floor {med('floor', key) / 1024:7.1f} MiB  ratio {med('program', key) / med('floor', key):.2f}")
    print(f"title bar drawn         program {med('program', 'title') * 1000:7.1f} ms (from launch)")


if __name__ == "__main__":
    main()
