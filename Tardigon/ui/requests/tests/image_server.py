#!/usr/bin/env python3
"""A local HTTP server for the request view tests. Binds 127.0.0.1 on a free port, prints the
port on its first line, and serves:
  /red.png          a 40x20 PNG           /page.jpg, /avatar/1   HTML with status 200
  /missing.png      404                   /hang.png              never answers
  /huge.png         50 MB body            /to-file.png           redirect to file:///etc/hostname
  /huge-stream.png  50 MB, chunked, without Content-Length
  /wide.png         a 2600x100 PNG        /bomb.png              a PNG that claims 9000x9000
  /data.json, /doc.html, /drawing.svg     bodies for the detail pane
  /echo             any method: answers with what it received as JSON
It exits when its standard input closes.
"""
import json
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return png_of(width, height, 2, raw)


def png_of(width, height, colour_type, raw):

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


RED = png(40, 20, (220, 40, 40))
HTML = b"<!doctype html><html><body><h1>Not a picture</h1></body></html>"
JSON = json.dumps({"user": {"name": "Ada", "avatar": "http://127.0.0.1:PORT/red.png"},
                   "items": [{"id": 1}, {"id": 2}], "ok": True, "note": None}).encode()
SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
       b'width="40" height="20"><image xlink:href="file:///tmp/secret.png" width="40" '
       b'height="20"/></svg>')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        port = str(self.server.server_address[1]).encode()
        if path == "/red.png":
            self.send(200, RED, "image/png")
        elif path == "/wide.png":
            self.send(200, png(2600, 100, (40, 120, 220)), "image/png")
        elif path == "/bomb.png":
            # Grey, so its 81 million pixels fit in the old 256 MB; ten rows of them are here.
            self.send(200, png_of(9000, 9000, 0, (b"\x00" + b"\x80" * 9000) * 10), "image/png")
        elif path in ("/page.jpg", "/avatar/1"):
            self.send(200, HTML, "text/html")
        elif path == "/missing.png":
            self.send(404, b"gone", "text/plain")
        elif path == "/hang.png":
            time.sleep(30)
        elif path == "/huge.png":
            size = 50 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = RED + b"\0" * (65536 - len(RED))
            try:
                for _ in range(size // 65536):
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif path == "/huge-stream.png":
            # Streamed: nothing tells the size before the bytes come.
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = RED + b"\0" * (65536 - len(RED))
            try:
                for _ in range(50 * 1024 * 1024 // 65536):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif path == "/to-file.png":
            self.send_response(302)
            self.send_header("Location", "file:///etc/hostname")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/data.json":
            self.send(200, JSON.replace(b"PORT", port), "application/json; charset=utf-8")
        elif path == "/doc.html":
            self.send(200, HTML, "text/html; charset=utf-8")
        elif path == "/drawing.svg":
            self.send(200, SVG, "image/svg+xml")
        else:
            self.echo()

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        answer = {"method": self.command, "path": self.path, "body": body,
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        self.send(200, json.dumps(answer, sort_keys=True).encode(), "application/json")

    do_POST = do_PUT = do_DELETE = do_PATCH = echo


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
