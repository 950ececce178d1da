#!/usr/bin/env python3
"""The HTTPS test servers of tests/support/https_server.py, serving files as an update server.

Usage: update_server.py FOLDER [COUNT]

Besides everything https_server.py answers, a request for /files/NAME is answered with the
file FOLDER/files/NAME (404 when there is none). Its query may hold:
  status=N     the status code instead (204 sends no body)
  nolength=1   no Content-Length; the end of the body is the end of the connection
"""
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import https_server as base  # noqa: E402  (reads FOLDER and COUNT from sys.argv as well)


class Handler(base.Handler):
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if not path.startswith("/files/"):
            return super().do_GET()
        with base.LOG_LOCK, open(os.path.join(base.FOLDER, "requests.log"), "a") as log:
            log.write(json.dumps({"port": self.server.server_address[1], "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        q = dict(urllib.parse.parse_qsl(query))
        root = os.path.join(base.FOLDER, "files")
        name = os.path.normpath(os.path.join(root, path[len("/files/"):]))
        body = b""
        status = 404
        if name.startswith(root + os.sep) and os.path.isfile(name):
            with open(name, "rb") as f:
                body = f.read()
            status = 200
        status = int(q.get("status", status))
        self.send_response_only(status)
        if status == 204:
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if q.get("nolength") == "1":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for begin in range(0, len(body), base.CHUNK):
                self.wfile.write(body[begin:begin + base.CHUNK])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


base.Handler = Handler

if __name__ == "__main__":
    base.main()
