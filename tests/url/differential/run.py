#!/usr/bin/env python3
"""Differential test of the URL library against Node's WHATWG URL parser (ada).

Not part of CI (it needs Node). Usage, from the repository root after a build:

    python3 tests/url/differential/run.py build/tests/url/url_differential [corpus-dir ...]

Inputs: URLs generated from parts (schemes, authorities, hosts, ports, paths), IDNA hosts, and
the files of any libFuzzer corpus directories given (their first byte picks a base, as in
tests/fuzz/url_fuzzer.cpp). Each input is parsed without a base and against several bases.

Known differences, all of them Node 20's ada 2.9.2 departing from the URL Standard (see the
unit tests that pin the standard's answer); they are counted, not reported:
  - ada resolves input with non-ASCII code points against a base with an opaque path; the
    standard fails ("relative URL with a cannot-be-a-base base");
  - ada drops the empty last segment after ".." when several ".." come together in a URL that
    is not special ("sc://h/a/../.." gives "sc://h"; the standard "sc://h/");
  - ada takes any segment starting with a letter and ":" for a drive letter ("x:." or "C::1");
  - ada leaves "^" in paths as it is; the standard's path percent-encode set has it ("%5E");
  - ada keeps the last space of an opaque path before a query or fragment as a space; the
    standard encodes that one space as "%20";
  - ada does not apply CheckBidi across labels (RFC 5893 for every label of a domain with a
    right-to-left label) and accepts "xn--" labels that decode to ASCII only, which ICU's UTS 46
    processing rejects.
"""
import collections
import os
import random
import subprocess
import sys
import unicodedata
import urllib.parse

BASES = ["", "https://user:pw@app.quillaret.example:8443/a/b/c?q=1#f", "file:///C:/dir/file.txt",
         "file://server/share/dir/", "sc://host/a/b", "sc:/a/b", "data:text/plain,x",
         "quillaret://open?path=/x"]
FUZZ_BASES = BASES[1:] + [""]  # url_fuzzer's selector: byte % 8, 7 meaning no base


def generated(rng):
    schemes = ["http:", "https:", "HTTP:", "file:", "sc:", "quillaret:", "data:", "blob:", "ws:",
               "ftp:", "mailto:", "", "a+b:", "app:"]
    authorities = ["//", "///", "////", "/", "\\\\", "/\\", "", "//u:p@", "//@", "//:@", "//a@b@"]
    hosts = ["example.com", "EXAMPLE.com.", "münchen.de", "xn--mnchen-3ya.de", "faß.de", "1.2.3.4",
             "0x7f.1", "127.1", "[::1]", "[1:0:0:2::3:0]", "[::ffff:1.2.3.4]", "a%2Eb", "%41", "",
             "xn--", "a b", "256.0.0.1", "0..1", "foo.09", "1.2.3.4.", "ü.example", "a..b", "[",
             "x:80", ":", "localhost", "LOCALHOST", "C:", "C|", "%zz", "\u00ad", "a\u200db"]
    ports = ["", ":", ":80", ":443", ":0080", ":65535", ":65536", ":x", ":8080"]
    paths = ["", "/", "/a/b", "/a/../b", "/./a/%2e/b", "/%2e%2E/", "/a b", "/ä", "/C|/x", "/..",
             "//x", "/a\\b", "?", "/a?b#c", "#f", "/a/b/..", "/.%2e/", "/\t/x\n", "/a^b{c}`d",
             "/%41", "C|/foo", "..", "../x", "/?q=a b'&c", "#a b`"]
    for _ in range(20000):
        text = (rng.choice(schemes) + rng.choice(authorities) + rng.choice(hosts) +
                rng.choice(ports) + rng.choice(paths) + rng.choice(paths))
        if rng.random() < 0.1:
            text = " " + text + "\t "
        yield text.encode(), rng.choice(BASES)


def idna(rng):
    pool = list("abcXYZ019-._") + [
        "ß", "ς", "Σ", "ä", "Ä", "é", "ı", "İ", "ﬀ", "ℌ", "Ⅻ", "①", "ｘ", "０", "。", "．", "｡",
        "\u00ad", "\u200d", "\u200c", "\u094d", "\u0627", "\u05d0", "\u0661", "\u0300", "☕", "😀",
        "中", "ア", "ｱ", "\u2060", "\ufeff", "%41", "%C3%A4", "%", "%2e", "xn--", "xn--mnchen-3ya",
        "xn--a", "xn--ls8h", "--", "a--b", "\u1e9e", "ǅ", "\u0345", "\u2474", "\u33a1", "\u200b",
        " ", "_", "~", "!", "$", "*", "'", "(", ")", "+", ",", ";", "="]
    for _ in range(20000):
        labels = ["".join(rng.choice(pool) for _ in range(rng.randint(1, 4)))
                  for _ in range(rng.randint(1, 3))]
        yield ("http://" + ".".join(labels) + "/").encode(), ""


def corpus(dirs):
    for d in dirs:
        for name in sorted(os.listdir(d)):
            data = open(os.path.join(d, name), "rb").read()
            if data:
                yield data[1:].replace(b"\n", b""), FUZZ_BASES[data[0] % 8]


def known_ada_difference(inp, base, ours, ref):
    if ours == "FAIL" and base.startswith("data:"):
        return "ada: non-ASCII input against an opaque base"
    o, r = ours.split("\t")[0], ref.split("\t")[0]
    if ours != "FAIL" and ref == "FAIL":
        return None
    if ours == "FAIL" and ref != "FAIL":
        host = urllib.parse.unquote(r.split("//", 1)[-1].split("/", 1)[0], errors="replace")
        text = inp.decode("utf-8", "replace")
        if {unicodedata.bidirectional(c) for c in text} & {"R", "AL", "AN"} or "%" in text:
            return "ada: no CheckBidi across labels"
        if "xn--" in text.lower() or "xn--" in host:
            return "ada: ASCII-only xn-- label"
        return None
    if o.replace("%5E", "^") == r.replace("%5E", "^") and "%5E" in o:
        return "ada: no ^ in the path percent-encode set"
    if "%20?" in o or "%20#" in o:
        if o.replace("%20?", " ?", 1).replace("%20#", " #", 1) == r:
            return "ada: last space of an opaque path before ? or # not encoded"
    lowered = inp.lower()
    has_dot_segment = b".." in lowered or b"%2e" in lowered or b".%2e" in lowered
    special = o.split(":", 1)[0] in ("http", "https", "ws", "wss", "ftp", "file")
    if has_dot_segment and not special and \
            o.replace("/#", "#").replace("/?", "?").rstrip("/") == r.rstrip("/"):
        return "ada: drops the empty segment after .."
    if has_dot_segment and o.startswith("file:") and r.startswith("file:") and \
            any(len(seg) > 2 and seg[0].isalpha() and seg[1] == ":" for seg in r.split("/")):
        return "ada: takes a longer segment for a drive letter"
    return None


def main():
    tool = sys.argv[1]
    rng = random.Random(20240917)
    cases = list(generated(rng)) + list(idna(rng)) + list(corpus(sys.argv[2:]))
    lines = "".join(inp.hex() + "\t" + base.encode().hex() + "\n" for inp, base in cases)
    here = os.path.dirname(os.path.abspath(__file__))
    ours = subprocess.run([tool], input=lines.encode(), capture_output=True, check=True).stdout
    ref = subprocess.run(["node", os.path.join(here, "reference.js")], input=lines.encode(),
                         capture_output=True, check=True).stdout
    ours_lines = ours.decode("utf-8", "replace").split("\n")
    ref_lines = ref.decode("utf-8", "replace").split("\n")
    counts = collections.Counter()
    unexplained = []
    for (inp, base), o, r in zip(cases, ours_lines, ref_lines):
        if o == r:
            counts["same"] += 1
            continue
        why = known_ada_difference(inp, base, o, r)
        if why:
            counts[why] += 1
        else:
            counts["UNEXPLAINED"] += 1
            unexplained.append((inp, base, o, r))
    for key, n in sorted(counts.items()):
        print(f"{n:8d}  {key}")
    for inp, base, o, r in unexplained[:50]:
        print(f"input {inp!r} base {base!r}\n  ours: {o[:200]}\n  node: {r[:200]}")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
