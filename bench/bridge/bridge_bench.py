#!/usr/bin/env python3
"""The command bridge against the engine's own floor, side by side.

Runs the bridge benchmark (PROGRAM) and its floor (FLOOR: the same page loops posted straight
onto WebKitGTK's script-message-with-reply channel) in turn, RUNS times each, alternating which
goes first, and prints the medians of both and their ratio: the round trip of a trivial command,
the two large arguments and the main thread's longest pause during them. Then one growth run of
each: the anonymous resident memory after 50,000 calls and what 250,000 more added.

    bridge_bench.py PROGRAM FLOOR [RUNS] [--no-growth] [--growth-only]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

SIZES = ("104857600", "139810136")


def run(program, arguments):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, f"--benchmark_out={out.name}", "--benchmark_out_format=json"] + arguments,
                       check=True, stdout=subprocess.DEVNULL)
        with open(out.name) as f:
            report = json.load(f)
    found = {}
    for case in report["benchmarks"]:
        if case.get("error_occurred"):
            raise SystemExit(f"{program}: {case['name']}: {case.get('error_message')}")
        found[case["name"]] = case
    return found


def speed(program):
    cases = run(program, ["--benchmark_filter=RoundTrips|LargeArgument"])
    figures = {"round trip (µs)": cases["RoundTrips/min_time:2.000/manual_time"]["real_time"]}
    for size in SIZES:
        case = cases[f"LargeArgument/{size}/iterations:3/manual_time"]
        figures[f"{size} characters (ms)"] = case["real_time"]
        figures[f"{size} main-thread pause (ms)"] = case["main_stall_ms"]
    return figures


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    if len(arguments) < 2:
        raise SystemExit(__doc__)
    program, floor = arguments[0], arguments[1]
    runs = int(arguments[2]) if len(arguments) > 2 else 5
    print(f"load average at start: {load()}")
    if "--growth-only" not in flags:
        ours, theirs = [], []
        for i in range(runs):
            order = [(program, ours), (floor, theirs)]
            if i % 2:
                order.reverse()
            for binary, into in order:
                into.append(speed(binary))
            print(f"run {i + 1} of {runs} done, load average {load()}", flush=True)
        print(f"\n{'median of ' + str(runs):<40}{'bridge':>12}{'floor':>12}{'ratio':>8}")
        for key in ours[0]:
            a = statistics.median(r[key] for r in ours)
            b = statistics.median(r[key] for r in theirs)
            print(f"{key:<40}{a:>12.1f}{b:>12.1f}{a / b if b else float('nan'):>8.2f}")
    if "--no-growth" not in flags:
        print("\ngrowth: anonymous resident memory after 50,000 calls, and what 250,000 more added")
        for name, binary in (("bridge", program), ("floor", floor)):
            case = run(binary, ["--growth", "--benchmark_filter=Growth"])["Growth/iterations:1/manual_time"]
            print(f"{name:<8} after 50,000: {case['rss_anon_kib'] / 1024:8.1f} MiB   grown by {case['grown_kib']:+8.0f} KiB"
                  f"   ({case['real_time'] / 300000 * 1e6:.0f} µs per call)", flush=True)
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    main()
