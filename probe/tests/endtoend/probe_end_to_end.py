#!/usr/bin/env python3
"""ZRNetworkProbe.so preloaded into the real curl and sleep, reporting to a stand-in probe server.

Usage: probe_end_to_end.py PATH/TO/ZRNetworkProbe.so PATH/TO/probe_client
Everything runs on 127.0.0.1 with ephemeral ports; the probe finds its server through
ZR_PROBE_PORT.
"""
import base64
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

LIBRARY = os.path.abspath(sys.argv[1])
CLIENT = os.path.abspath(sys.argv[2])
CURL = shutil.which("curl")


class ProbeServer(http.server.ThreadingHTTPServer):
    """Records what the probe sends and answers /config with `config`."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ProbeHandler)
        self.lock = threading.Lock()
        self.config = {"failures": [], "offline": False}
        self.reset()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def reset(self):
        with self.lock:
            self.configs, self.events, self.foregrounds = [], [], []


class ProbeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/config":
            with self.server.lock:
                self.server.configs.append(url.query)
                config = self.server.config
            self.reply(config)
        else:
            self.reply({})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with self.server.lock:
            if self.path == "/events":
                assert self.headers["Content-Type"] == "application/json"
                self.server.events.extend(body)
            elif self.path == "/foreground":
                self.server.foregrounds.append(body)
        self.reply({})


class TargetHandler(http.server.BaseHTTPRequestHandler):
    """The app's server: redirects, a large body, uploads."""

    protocol_version = "HTTP/1.1"
    hits = []

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        TargetHandler.hits.append(self.path)
        if self.path == "/r1":
            self.answer(302, headers=[("Location", "/r2")])
        elif self.path == "/r2":
            self.answer(301, headers=[("Location", "/final")])
        elif self.path == "/big":
            self.answer(200, bytes(range(256)) * 4096)
        else:
            self.answer(200, b"done", [("Content-Type", "text/plain")])

    def do_POST(self):
        TargetHandler.hits.append(self.path)
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        self.answer(200, b"ok")

    do_PUT = do_POST


def start_target():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TargetHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def probed(command, port, **extra):
    env = dict(os.environ, LD_PRELOAD=LIBRARY, ZR_PROBE_PORT=str(port), **extra)
    env.pop("SIMULATOR_UDID", None)
    env.update(extra)
    started = time.monotonic()
    result = subprocess.run(command, env=env, capture_output=True, timeout=60)
    return result, time.monotonic() - started


def finished(events):
    return [e for e in events if e["state"] == "finished"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok -", message)


def test_idle_process(probe):
    probe.reset()
    result, _ = probed(["sleep", "3"], probe.port, SIMULATOR_UDID="TEST-UDID")
    lines = result.stderr.decode().splitlines()
    check(lines.count("[Tardigon] Request monitoring is on for sleep") == 1, "install line once")
    check(len(probe.configs) >= 2, f"config polled every 2 s ({len(probe.configs)} polls)")
    check(all(q == "bundle=sleep&device=TEST-UDID" for q in probe.configs),
          "config query names the bundle, then the device")
    check([f["foreground"] for f in probe.foregrounds] == [True, False],
          "foreground true after install, false at exit")
    launches = {f["launch"] for f in probe.foregrounds}
    check(len(launches) == 1 and all(f["device"] == "TEST-UDID" and f["bundleID"] == "sleep"
                                     for f in probe.foregrounds), "one launch, device and bundle")


def test_redirects(probe, target):
    probe.reset()
    base = f"http://127.0.0.1:{target.server_address[1]}"
    result, _ = probed([CURL, "-sS", "-L", f"{base}/r1"], probe.port)
    check(result.returncode == 0 and result.stdout == b"done", "curl -L follows to the end")
    done = finished(probe.events)
    check([e.get("status") for e in done] == [302, 301, 200], "one finished event per hop")
    check([e["url"] for e in done] == [f"{base}/r1", f"{base}/r2", f"{base}/final"],
          "each hop carries its own URL")
    check(len({e["id"] for e in done}) == 3 and
          len([e for e in probe.events if e["state"] == "started"]) == 3,
          "each hop is a request of its own")
    check(done[0]["responseHeaders"].get("Location") == "/r2", "hop headers are the hop's")
    check(done[2]["responseBody"] == base64.b64encode(b"done").decode(), "final body captured")
    check(not any(str(probe.port) in e["url"] for e in probe.events),
          "the reporter's own calls are not reported")


def test_large_body(probe, target, scratch):
    probe.reset()
    out = os.path.join(scratch, "big")
    url = f"http://127.0.0.1:{target.server_address[1]}/big"
    result, _ = probed([CURL, "-sS", "-o", out, url], probe.port)
    check(result.returncode == 0 and os.path.getsize(out) == 1048576, "the app gets all 1 MiB")
    (event,) = finished(probe.events)
    check(event["bytesReceived"] == 1048576, "all bytes counted")
    check(len(base64.b64decode(event["responseBody"])) == 524288, "524,288 bytes captured")
    check(event.get("responseBodyTruncated") is True, "marked truncated")


def test_uploads(probe, target, scratch):
    url = f"http://127.0.0.1:{target.server_address[1]}/upload"
    for size, option in [(70000, "--data-binary"), (65536, "--data-binary"),
                         (70000, "-T"), (65536, "-T")]:
        probe.reset()
        path = os.path.join(scratch, f"up{size}")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        result, _ = probed([CURL, "-sS", option, "@" + path if option != "-T" else path, url],
                           probe.port)
        check(result.returncode == 0, f"{option} upload of {size} bytes succeeds")
        (event,) = finished(probe.events)
        check(event["bytesSent"] == size, f"{option} {size}: bytesSent")
        if size <= 65536:
            with open(path, "rb") as f:
                check(base64.b64decode(event["requestBody"]) == f.read(),
                      f"{option} {size}: body sent whole")
        else:
            check("requestBody" not in event, f"{option} {size}: body counted only")
    probe.reset()
    result, _ = probed([CURL, "-sS", "-F", "field=value", url], probe.port)
    (event,) = finished(probe.events)
    check(result.returncode == 0 and event["method"] == "POST" and event["bytesSent"] > 0,
          "a form libcurl reads itself is counted")


def test_copied_post_fields(probe, target):
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/upload"
    result, _ = probed([CLIENT, "copy", url], probe.port)
    check(result.returncode == 0, "COPYPOSTFIELDS post succeeds")
    (event,) = finished(probe.events)
    check(event["method"] == "POST" and event["bytesSent"] == 5 and
          base64.b64decode(event["requestBody"]) == b"hello", "the copied body is reported")


INFO_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Probed</string>
<key>CFBundleIdentifier</key><string>com.example.Probed</string>
</dict></plist>
"""


def test_bundle_identifier(probe, target, scratch):
    probe.reset()
    app = os.path.join(scratch, "app")
    os.makedirs(app)
    shutil.copy(CLIENT, os.path.join(app, "probed-app"))
    with open(os.path.join(app, "Info.plist"), "w") as f:
        f.write(INFO_PLIST)
    url = f"http://127.0.0.1:{target.server_address[1]}/upload"
    result, _ = probed([os.path.join(app, "probed-app"), "copy", url], probe.port)
    check(b"Request monitoring is on for com.example.Probed" in result.stderr and
          probe.configs[0] == "bundle=com.example.Probed" and
          all(e["bundleID"] == "com.example.Probed" for e in probe.events),
          "the bundle identifier comes from the Info.plist beside the executable")


def test_transport_errors(probe, target, scratch):
    key, cert = os.path.join(scratch, "key.pem"), os.path.join(scratch, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TargetHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    threading.Thread(target=tls.serve_forever, daemon=True).start()
    url = f"https://127.0.0.1:{tls.server_address[1]}/final"

    probe.reset()
    result, _ = probed([CURL, "-sS", "--cacert", cert, url], probe.port)
    (event,) = finished(probe.events)
    check(result.returncode == 0 and event["status"] == 200 and event["url"] == url,
          "an HTTPS transfer is reported")
    probe.reset()
    result, _ = probed([CURL, "-sS", url], probe.port)
    (event,) = finished(probe.events)
    check(result.returncode == 60 and event["errorCode"] == -1200 and
          "certificate" in event["error"], "an untrusted certificate is -1200 with curl's text")
    tls.shutdown()

    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    probe.reset()
    result, _ = probed([CURL, "-sS", f"http://127.0.0.1:{port}/"], probe.port)
    (event,) = finished(probe.events)
    check(result.returncode == 7 and event["errorCode"] == -1004 and
          event["error"].startswith("Failed to connect"), "a refused connection is -1004")


def test_offline(probe, target):
    probe.reset()
    probe.config = {"failures": [], "offline": True}
    TargetHandler.hits.clear()
    url = f"http://127.0.0.1:{target.server_address[1]}/anything"
    result, elapsed = probed([CURL, "-sS", url], probe.port)
    probe.config = {"failures": [], "offline": False}
    check(result.returncode == 7, f"offline ends curl with exit 7 (got {result.returncode})")
    check(b"Failed to connect" in result.stderr, "curl says it could not connect")
    check(b"[Tardigon] Airplane Mode is on for curl" in result.stderr, "offline logged")
    check(TargetHandler.hits == [], "nothing reached the server")
    (event,) = finished(probe.events)
    check(event["injected"] == "Airplane Mode" and event["errorCode"] == -1009,
          "event says Airplane Mode, -1009")


def test_timeout_and_delay(probe, target):
    base = f"http://127.0.0.1:{target.server_address[1]}"
    probe.reset()
    TargetHandler.hits.clear()
    probe.config = {"failures": [{"pattern": "/slow", "kind": "timeout", "value": 1.5},
                                 {"pattern": "/later", "kind": "delay", "value": 1}]}
    result, elapsed = probed([CURL, "-sS", "--max-time", "60", f"{base}/slow"], probe.port)
    check(result.returncode == 28, f"timeout failure ends with exit 28 (got {result.returncode})")
    check(1.5 <= elapsed < 20, f"after the configured 1.5 s ({elapsed:.2f} s)")
    check(TargetHandler.hits == [], "the timed-out request never left")
    (event,) = finished(probe.events)
    check(event["injected"] == "Time out" and event["errorCode"] == -1001, "event says Time out")

    probe.reset()
    result, elapsed = probed([CURL, "-sS", f"{base}/later"], probe.port)
    probe.config = {"failures": [], "offline": False}
    check(result.returncode == 0 and result.stdout == b"done", "delayed request completes")
    check(elapsed >= 1, f"after the delay ({elapsed:.2f} s)")
    (event,) = finished(probe.events)
    check(event["injected"] == "Delayed 1 s" and event["status"] == 200, "event says Delayed 1 s")


def test_fork(probe, target):
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CLIENT, "fork", url], probe.port)
    check(result.returncode == 0 and result.stdout == b"child 0 4\n", "the forked child fetches")
    done = finished(probe.events)
    check(len(done) == 1 and done[0]["url"] == url and done[0]["status"] == 200,
          "the reporter restarts in the forked child")
    check([f["foreground"] for f in probe.foregrounds] == [True, False],
          "only the installed process reports the foreground")


def test_abort_during_delay(probe, target):
    probe.reset()
    TargetHandler.hits.clear()
    probe.config = {"failures": [{"pattern": "/aborted", "kind": "delay", "value": 5}]}
    url = f"http://127.0.0.1:{target.server_address[1]}/aborted"
    result, elapsed = probed([CLIENT, "abort", url], probe.port)
    probe.config = {"failures": [], "offline": False}
    check(result.stdout == b"abort 42 0\n", f"the app's abort ends the delay ({result.stdout})")
    check(elapsed < 4, f"long before the 5 s delay ({elapsed:.2f} s)")
    check(TargetHandler.hits == [], "the aborted request never left")
    (event,) = finished(probe.events)
    check(event["errorCode"] == -999 and event["injected"] == "Delayed 5 s",
          "event says cancelled during the delay")


def test_duplicated_and_reset_handles(probe, target):
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CLIENT, "dup", url], probe.port)
    check(result.returncode == 0, "the app survives duphandle and reset")
    check(result.stdout == b"dup 0 8\ndone\nreset 0\n",
          f"a copy keeps the app's callbacks, a reset handle libcurl's defaults ({result.stdout})")
    check(len(finished(probe.events)) == 3, "every transfer reported")


def test_stalled_probe_server(target):
    # Accepts connections (the kernel's backlog does) and never answers.
    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(16)
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, elapsed = probed([CURL, "-sS", url], stalled.getsockname()[1])
    stalled.close()
    check(result.returncode == 0 and result.stdout == b"done", "the app works without answers")
    # One second waiting for /config, at most one at exit; the reports' own limit is 5 s.
    check(elapsed < 5, f"a stalled probe server holds the app about 2 s at most ({elapsed:.2f} s)")


def test_threads(probe, target):
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CLIENT, "threads", url], probe.port)
    check(result.returncode == 0 and result.stdout == b"threads 0\n", "threads fetch at once")
    done = finished(probe.events)
    check(len(done) == 20 and len({e["id"] for e in done}) == 20 and
          len(probe.events) == 40 and all(e["status"] == 200 for e in done),
          "every transfer of every thread is reported once")


NOBODY_SERVER = r"""
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
s.settimeout(8)
try:
    while True:
        c, _ = s.accept(); c.settimeout(2)
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        print("GOT", len(data), flush=True)
        c.close()
except OSError:
    pass
"""


def test_other_uid_listener(target):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skip - a listener of another uid needs root and setpriv")
        return
    server = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", NOBODY_SERVER],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CURL, "-sS", url], port)
    server.terminate()
    lines = server.stdout.read().splitlines()
    check(result.returncode == 0, "the app still works")
    check(lines and all(line == "GOT 0" for line in lines),
          f"a listener of another uid is connected to but gets nothing ({lines})")


def main():
    if not CURL:
        print("skip - no curl")
        return 77
    probe = ProbeServer()
    target = start_target()
    with tempfile.TemporaryDirectory() as scratch:
        test_idle_process(probe)
        test_redirects(probe, target)
        test_large_body(probe, target, scratch)
        test_uploads(probe, target, scratch)
        test_copied_post_fields(probe, target)
        test_bundle_identifier(probe, target, scratch)
        test_transport_errors(probe, target, scratch)
        test_offline(probe, target)
        test_timeout_and_delay(probe, target)
        test_fork(probe, target)
        test_abort_during_delay(probe, target)
        test_duplicated_and_reset_handles(probe, target)
        test_threads(probe, target)
        test_stalled_probe_server(target)
        test_other_uid_listener(target)
    print("all probe end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
