#!/usr/bin/env python3
"""HTTPS test servers on 127.0.0.1, for the tests and benchmarks of the network code.

Usage: https_server.py FOLDER [COUNT]

Makes a test certificate authority and a server certificate for 127.0.0.1 and localhost in
FOLDER (ca.pem is the authority the client is told to trust), starts COUNT servers (default 2),
each on a port of its own, prints one line "ready PORT PORT ..." and serves until killed.

Every request is appended as one JSON line {"port", "path", "headers"} to FOLDER/requests.log.

What a response looks like is chosen by the query of the request path:
  status=N        status code (default 200)
  type=T          Content-Type (default none); "application/pdf" etc.
  body=KIND       "pdf" (starts with %PDF-), "zeros", or text given by text=...
  size=N          body length for pdf and zeros
  text=S          the body's text
  cd=S            Content-Disposition value; %XX escapes give raw bytes, also non-ASCII
  location=URL    Location header
  hops=N          redirect N times to this path (with hops one less) before answering
  delay=S         seconds to wait before the response headers
  stall=S         seconds to wait after half the body
  cut=N           announce size bytes but send only N, then close
  nolength=1      no Content-Length; the end of the body is the end of the connection
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

FOLDER = sys.argv[1]
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 2
LOG_LOCK = threading.Lock()
CHUNK = 1 << 20


def openssl(*args):
    done = subprocess.run(["openssl", *args], cwd=FOLDER, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise SystemExit("openssl failed: " + " ".join(args))


def make_certificates():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(FOLDER, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def pdf_body(size):
    head = b"%PDF-1.7\n"
    if size <= len(head):
        return head[:size]
    return head + b"0" * (size - len(head))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(json.dumps({"port": self.server.server_address[1], "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        query = urllib.parse.urlsplit(self.path).query
        q = {}
        for pair in query.split("&"):
            if "=" in pair:
                key, value = pair.split("=", 1)
                q[key] = urllib.parse.unquote_to_bytes(value.replace("+", " "))
        text = lambda key, default="": q[key].decode("latin-1") if key in q else default

        hops = int(text("hops", "0"))
        if hops > 0:
            # A chain of redirects to this same path, one hop fewer each time.
            target = self.path.replace("hops=%d" % hops, "hops=%d" % (hops - 1))
            self.send_response_only(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "delay" in q:
            time.sleep(float(text("delay")))
        status = int(text("status", "200"))
        kind = text("body")
        size = int(text("size", "0"))
        if kind == "pdf":
            body = pdf_body(size)
        elif kind == "zeros":
            body = None  # streamed
        else:
            body = q.get("text", b"")
            size = len(body)

        self.send_response_only(status)
        if "type" in q:
            self.send_header("Content-Type", text("type"))
        if "cd" in q:
            self.send_header("Content-Disposition", text("cd"))
        if "location" in q:
            self.send_header("Location", text("location"))
        nolength = text("nolength") == "1"
        if nolength:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()

        limit = int(text("cut")) if "cut" in q else size
        stall = float(text("stall", "0"))
        zeros = b"\0" * CHUNK

        def send(begin, end):
            while begin < end:
                n = min(CHUNK, end - begin)
                self.wfile.write(body[begin:begin + n] if body is not None else zeros[:n])
                begin += n
            self.wfile.flush()

        try:
            if stall:
                send(0, min(limit, size // 2))
                time.sleep(stall)
                send(min(limit, size // 2), limit)
            else:
                send(0, limit)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        if limit < size:
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
    servers = []
    for _ in range(COUNT):
        server = Server(("127.0.0.1", 0), Handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
