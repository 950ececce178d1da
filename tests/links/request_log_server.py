#!/usr/bin/env python3
"""A loopback server that writes the first line of every request it gets to a log file and
answers 502 (for a proxy's CONNECT too, so nothing leaves the machine).

    request_log_server.py LOG_FILE PORT_FILE [PORT]
The port it listens on (PORT, else one chosen by the system; 127.0.0.1 only) is written to
PORT_FILE."""
import socketserver
import sys


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(8192).decode("latin-1").rstrip("\r\n")
        with open(sys.argv[1], "a", encoding="latin-1") as log:
            log.write(line + "\n")
        self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", int(sys.argv[3]) if len(sys.argv) > 3 else 0), Handler) as server:
    with open(sys.argv[2] + ".tmp", "w") as port_file:
        port_file.write(str(server.server_address[1]))
    import os
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()
