#!/usr/bin/env python3
"""ZRNetworkProbe.so preloaded into the real curl and sleep, reporting to a stand-in probe server.

Usage: probe_end_to_end.py PATH/TO/ZRNetworkProbe.so PATH/TO/probe_client PATH/TO/gio_monitor_app
                           PATH/TO/qt_reachability_app
Everything runs on 127.0.0.1 with ephemeral ports; the probe finds its server through
ZR_PROBE_PORT. As root, the apps that watch the network run in a network namespace of their own
with a default route (--network-watchers after the paths runs them there).
"""
import base64
import http.server
import json
import os
import re
import shutil
import signal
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
GIO_APP = os.path.abspath(sys.argv[3])
QT_APP = os.path.abspath(sys.argv[4])
SYSTEM_PYTHON = "/usr/bin/python3"  # where Debian's pycurl is
QT_GLIB_PLUGIN = "/usr/lib/x86_64-linux-gnu/qt6/plugins/networkinformation/libqglib.so"
# Hosts of the made-up outcomes: the stand-in answers them, nothing is resolved or sent out.
MADE_UP = "https://api.example.test"
CURL = shutil.which("curl")


class ProbeServer(http.server.ThreadingHTTPServer):
    """Records what the probe sends and answers /config with `config`."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ProbeHandler)
        self.lock = threading.Lock()
        self.config = {"failures": [], "offline": False}
        # Batches of more events than this are refused: over two closed unanswered, two with 400.
        self.largest_batch = None
        self.reset()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def reset(self):
        with self.lock:
            self.configs, self.events, self.foregrounds = [], [], []
            self.refused = 0


class ProbeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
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
        largest = self.server.largest_batch
        if self.path == "/events" and largest is not None and len(body) > largest:
            with self.server.lock:
                self.server.refused += 1
            if len(body) > 2:
                self.close_connection = True
                return
            data = json.dumps({"error": "Expected an array of request events."}).encode()
            self.send_response(400)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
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
        elif self.path.startswith("/away?to="):
            self.answer(302, headers=[("Location", f"http://127.0.0.1:{self.path[9:]}/slow")])
        elif self.path == "/slow":
            time.sleep(1.5)
            self.answer(200, b"done")
        elif self.path == "/big":
            self.answer(200, bytes(range(256)) * 4096)
        elif self.path.startswith("/bighead"):
            self.answer(200, b"ok", [(f"X-Padding-{i}", "h" * 8000) for i in range(34)])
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
    """A process that never uses the network behaves as without the probe: no thread, no report,
    no line, also when it changes user."""
    probe.reset()
    result, _ = probed(["sleep", "2.5"], probe.port)
    check(result.returncode == 0 and result.stderr == b"" and not probe.configs and
          not probe.foregrounds, "a process without network use never talks to the probe server")
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skip - dropping privileges needs root and setpriv")
        return
    result, _ = probed(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"],
                       probe.port)
    check(result.returncode == 0, f"a probed setpriv drops privileges (exit {result.returncode})")


def test_started_on_first_use(probe, target):
    probe.reset()
    # A delay keeps curl alive past the first 2-second poll.
    probe.config = {"failures": [{"pattern": "/final", "kind": "delay", "value": 3.5}]}
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CURL, "-sS", url], probe.port, SIMULATOR_UDID="TEST-UDID")
    probe.config = {"failures": [], "offline": False}
    lines = result.stderr.decode().splitlines()
    check(result.returncode == 0 and lines.count("[Tardigon] Request monitoring is on for curl") == 1,
          "install line once, at the first use of libcurl")
    check(len(probe.configs) >= 2, f"config polled every 2 s ({len(probe.configs)} polls)")
    check(all(q == "bundle=curl&device=TEST-UDID" for q in probe.configs),
          "config query names the bundle, then the device")
    check([f["foreground"] for f in probe.foregrounds] == [True, False],
          "foreground true at start, false at exit")
    launches = {f["launch"] for f in probe.foregrounds}
    check(len(launches) == 1 and all(f["device"] == "TEST-UDID" and f["bundleID"] == "curl"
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


def test_refused_batches_are_split(probe, target):
    """A batch the server will not take, closed unanswered or refused with 400, is split and sent
    again until the event it cannot take stands alone: no other event is lost with it."""
    base = f"http://127.0.0.1:{target.server_address[1]}"
    quick = [f"{base}/final?{i}" for i in range(4)]
    # With /slow the first reports go out from the reporter's thread while curl waits; without,
    # all of them go out as curl ends.
    for urls, when in ((quick + [f"{base}/slow"], "while the app runs"), (quick, "at its end")):
        probe.reset()
        probe.largest_batch = 1
        try:
            result, _ = probed([CURL, "-sS", "-o", "/dev/null", *urls], probe.port)
        finally:
            probe.largest_batch = None
        reported = sorted(e["url"] for e in finished(probe.events))
        check(result.returncode == 0 and reported == sorted(urls),
              f"every request is reported although batches were refused {when} ({reported})")
        check(probe.refused >= 2,
              f"refused batches were split and sent again {when} ({probe.refused} refused)")


def test_redirect_timings(probe, target):
    """curl -L across two servers: each hop starts and ends when it really did."""
    other = start_target()
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/away?to={other.server_address[1]}"
    result, _ = probed([CURL, "-sS", "-L", url], probe.port)
    other.shutdown()
    first, second = finished(probe.events)
    check(result.returncode == 0 and first["status"] == 302 and second["status"] == 200,
          "both hops reported")
    check(first["duration"] < 1, f"the first hop excludes the second server's 1.5 s "
                                 f"({first['duration']:.3f} s)")
    gap = second["startedAt"] - (first["startedAt"] + first["duration"])
    check(abs(gap) < 0.05, f"the second hop starts when the first ended ({gap:+.3f} s)")
    check(second["duration"] >= 1.5, f"the second hop holds the server's 1.5 s "
                                     f"({second['duration']:.3f} s)")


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


def test_large_headers_sent_cut(probe, target):
    """Reports carry what the request log keeps: header fields within its bound of 32 KiB per
    side, the smallest first, and what was cut with its size."""
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/bighead[1-20]"
    result, _ = probed([CURL, "-sS", "-o", "/dev/null", url], probe.port)
    check(result.returncode == 0, "the app gets 20 answers with 270 KB of headers each")
    done = finished(probe.events)
    sizes = [sum(len(k) + len(v) for k, v in e["responseHeaders"].items()) for e in done]
    check(len(done) == 20 and all(32 * 1024 - 8100 < size <= 32 * 1024 for size in sizes),
          f"each report keeps the headers up to the log's bound ({sizes})")
    check(all(e.get("cut") == {"responseHeaders": 10 * 11 + 24 * 12 + 34 * 8000 +
                               sum(len(k) + len(v) for k, v in e["responseHeaders"].items()
                                   if not k.startswith("X-Padding-"))} for e in done),
          "and says what it cut, with the size it had")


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
        started = [e for e in probe.events if e["state"] == "started"]
        (event,) = finished(probe.events)
        check(event["bytesSent"] == size and started[0].get("bytesSent") == size,
              f"{option} {size}: bytesSent in both events")
        if size <= 65536:
            with open(path, "rb") as f:
                check(base64.b64decode(event["requestBody"]) == f.read(),
                      f"{option} {size}: body sent whole")
        else:
            check("requestBody" not in event, f"{option} {size}: body counted only")
    # Forms and files that libcurl reads itself, also with the app's verbose output on.
    for extra, name in [([], "a form"), (["-v"], "a form of a verbose curl")]:
        probe.reset()
        result, _ = probed([CURL, "-sS", *extra, "-F", "field=value", url], probe.port)
        (event,) = finished(probe.events)
        body = base64.b64decode(event.get("requestBody", ""))
        check(result.returncode == 0 and event["method"] == "POST" and
              event["bytesSent"] == len(body) and b'name="field"\r\n\r\nvalue\r\n' in body,
              f"{name} libcurl reads itself is reported with its body")
        if extra:
            check(b"> POST /upload HTTP/1.1" in result.stderr, "curl's own -v output is kept")


def test_methods(probe, target):
    """The method is what goes on the wire, whatever order the options came in."""
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    for args, method in [(["-I"], "HEAD"), (["-X", "DELETE"], "DELETE"), (["-d", "x=1"], "POST"),
                         (["-T", "/dev/null"], "PUT"), (["-I", "-X", "GET"], "GET")]:
        probe.reset()
        probed([CURL, "-sS", "-o", os.devnull, *args, url + ("/" if "-T" in args else "")],
               probe.port)
        check([e["method"] for e in probe.events] == [method, method],
              f"curl {' '.join(args)} is reported as {method} ({[e['method'] for e in probe.events]})")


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

    # Bound but not listening: connections are refused, and no other program can take the port.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    probe.reset()
    result, _ = probed([CURL, "-sS", f"http://127.0.0.1:{port}/"], probe.port)
    closed.close()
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


def test_hostile_config(probe, target):
    """A reply under the read limit that nests 120,000 deep is not usable and changes nothing."""
    depth = 120000
    probe.config = (b'{"failures": [{"pattern": "/final", "kind": "mock", "mock": ' +
                    b'{"a":' * depth + b"1" + b"}" * depth + b'}], "offline": true}')
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CURL, "-sS", url], probe.port)
    probe.config = {"failures": [], "offline": False}
    check(result.returncode == 0 and result.stdout == b"done",
          f"curl survives a deeply nested /config reply (exit {result.returncode})")
    (event,) = finished(probe.events)
    check(event["status"] == 200 and "injected" not in event, "and nothing of it is applied")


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
    # A wait of 1e300 s saturates rather than overflowing the clock.
    # The delays are far longer than the limit below, which a busy machine never comes near.
    for value, label in [(60, "Delayed 60 s"), (1e300, "Delayed 1e+300 s")]:
        probe.reset()
        TargetHandler.hits.clear()
        probe.config = {"failures": [{"pattern": "/aborted", "kind": "delay", "value": value}]}
        url = f"http://127.0.0.1:{target.server_address[1]}/aborted"
        result, elapsed = probed([CLIENT, "abort", url], probe.port)
        probe.config = {"failures": [], "offline": False}
        check(result.stdout == b"abort 42 0\n",
              f"the app's abort ends a {value} s delay ({result.stdout})")
        check(elapsed < 30, f"long before the delay ends ({elapsed:.2f} s)")
        check(TargetHandler.hits == [], "the aborted request never left")
        (event,) = finished(probe.events)
        check(event["errorCode"] == -999 and event["injected"] == label,
              f"event says cancelled during the delay ({event.get('injected')})")


def test_duplicated_and_reset_handles(probe, target):
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([CLIENT, "dup", url], probe.port)
    check(result.returncode == 0, "the app survives duphandle and reset")
    check(result.stdout == b"dup 0 8\ndone\nreset 0\n",
          f"a copy keeps the app's callbacks, a reset handle libcurl's defaults ({result.stdout})")
    check(len(finished(probe.events)) == 3, "every transfer reported")


# Inside a network namespace of its own, where the default port is free to watch.
DEFAULT_PORT_WATCH = r"""
import http.server, os, socket, subprocess, sys, threading
watch = socket.socket(); watch.bind(("127.0.0.1", 47301)); watch.listen(16); watch.settimeout(0.5)
web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
threading.Thread(target=web.serve_forever, daemon=True).start()
env = dict(os.environ, LD_PRELOAD=sys.argv[1], ZR_PROBE_PORT=sys.argv[2])
run = subprocess.run([sys.argv[3], "-sS", "-o", os.devnull, f"http://127.0.0.1:{web.server_port}/"],
                     env=env, stderr=subprocess.DEVNULL, cwd="/")
accepted = 0
try:
    while True:
        watch.accept(); accepted += 1
except OSError:
    pass
print(run.returncode, accepted)
"""


def test_port_without_digits():
    """ZR_PROBE_PORT is read as atoi does: no leading digits is port 0, where every report fails,
    never the default port."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("skip - a network namespace needs root and unshare")
        return
    for value in ["abc", "0"]:
        result = subprocess.run(["unshare", "--net", "sh", "-c",
                                 'ip link set lo up && exec "$@"', "sh", sys.executable, "-c",
                                 DEFAULT_PORT_WATCH, LIBRARY, value, CURL],
                                capture_output=True, timeout=60)
        check(result.stdout == b"0 0\n",
              f"ZR_PROBE_PORT={value}: curl works and nothing reaches 47301 ({result.stdout})")


def test_stalled_probe_server(target):
    # Accepts connections (the kernel's backlog does) and never answers.
    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(16)
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    # Against the same curl without the probe, run just before, so that a busy machine slows both.
    started = time.monotonic()
    subprocess.run([CURL, "-sS", url], capture_output=True, timeout=60)
    unprobed = time.monotonic() - started
    result, elapsed = probed([CURL, "-sS", url], stalled.getsockname()[1])
    stalled.close()
    check(result.returncode == 0 and result.stdout == b"done", "the app works without answers")
    # One second waiting for /config, at most one at exit; the reports' own limit (5 s) and the
    # configuration's would add at least 3 s more.
    check(elapsed - unprobed < 4.5,
          f"a stalled probe server holds the app about 2 s at most ({elapsed:.2f} s against "
          f"{unprobed:.2f} s unprobed)")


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
s.settimeout(60)
try:
    while True:
        c, _ = s.accept(); c.settimeout(2)
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        c.close()
        if data == b"END":
            break
        print("GOT", len(data), flush=True)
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
    # The listener is told to end and its own end awaited: ended by a signal, it could be cut off
    # in the middle of a line it was writing.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as own:
            own.sendall(b"END")
    except OSError:
        pass  # it ended by itself, idle for a minute
    out, _ = server.communicate(timeout=120)
    lines = out.splitlines()
    check(result.returncode == 0, "the app still works")
    check(lines and all(line == "GOT 0" for line in lines),
          f"a listener of another uid is connected to but gets nothing ({lines})")


def made_up_config(probe):
    probe.config = {"offline": False, "failures": [
        {"pattern": "api.example.test/down", "kind": "status", "value": 503},
        {"pattern": "api.example.test/mocked", "kind": "mock", "mock": {
            "status": 201, "body": "{\"ok\":true}",
            "headers": {"X-Tardigon": "forged", "Content-Type": "application/json",
                        "Set-Cookie": "a=1\r\nX-Injected: 1", "Bad Name": "x",
                        "Content-Length": "99", "Transfer-Encoding": "chunked"}}},
        {"pattern": "api.example.test/late", "kind": "mock", "value": 1, "mock": {"body": "late"}},
        {"pattern": "api.example.test/silent", "kind": "timeout", "value": 1},
        {"pattern": "api.example.test/cut", "kind": "offline"},
        {"pattern": "/delayed", "kind": "delay", "value": 1}]}


def head_and_body(output):
    head, _, body = output.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return lines[0], lines[1:], body


def test_made_up_answers(probe, target):
    made_up_config(probe)
    probe.reset()
    write = "\n%{http_code} %{url_effective}\n"
    result, _ = probed([CURL, "-sS", "-i", "-f", "-w", write, f"{MADE_UP}/down"], probe.port)
    status, headers, _ = head_and_body(result.stdout)
    check(result.returncode == 22, f"curl -f exits 22 on a made-up 503 (got {result.returncode})")
    check(status.startswith("HTTP/1.1 503") and
          headers == ["Content-Length: 0", "X-Tardigon: endpoint-failure"],
          f"curl -i shows the made-up head ({status}, {headers})")
    check(result.stdout.endswith(f"503 {MADE_UP}/down\n".encode()),
          "%{http_code} is the status and the effective URL the https one asked for")
    (event,) = finished(probe.events)
    check(event["status"] == 503 and event["injected"] == "Status 503" and
          event["url"] == f"{MADE_UP}/down", "the event is the app's request with its label")

    probe.reset()
    result, _ = probed([CURL, "-sS", "-i", "-H", "Host: kept.example.test", f"{MADE_UP}/mocked"],
                       probe.port)
    status, headers, body = head_and_body(result.stdout)
    check(result.returncode == 0 and status.startswith("HTTP/1.1 201") and body == b'{"ok":true}',
          "a mock's status and body reach the app")
    check("X-Tardigon: mock" in headers and "Content-Type: application/json" in headers and
          "Content-Length: 11" in headers, f"the mock's headers, ours replacing its ({headers})")
    check(not any(h.startswith(("X-Injected", "Set-Cookie", "Bad Name", "Transfer-Encoding"))
                  for h in headers), "no header with CR or LF, no bad name, no framing header")

    # The responder sees the request as libcurl sent it: with the app's own Host header.
    probe.reset()
    result, _ = probed([CURL, "-sS", "-v", "-o", os.devnull, f"{MADE_UP}/down?q=1"], probe.port)
    check(b"> Host: api.example.test\r\n" in result.stderr and b"> GET /down?q=1 " in result.stderr,
          "the request keeps its Host header and target")

    probe.reset()
    result, elapsed = probed([CURL, "-sS", "--max-time", "30", f"{MADE_UP}/silent"], probe.port)
    check(result.returncode == 28 and 1 <= elapsed < 20,
          f"a made-up time-out is a silent server: exit 28 after 1 s ({elapsed:.2f} s)")
    (event,) = finished(probe.events)
    check(event["errorCode"] == -1001 and event["injected"] == "Time out", "event says Time out")


def test_non_ascii_patterns(probe):
    """A pattern beyond ASCII matches by full Unicode case mapping, as in the application; ICU is
    loaded for such text only, never for ASCII patterns and URLs."""
    try:
        for pattern, path, status, needs_icu in [("\u00c4PFEL", "/\u00e4pfel", 503, True),
                                                 ("example.test/mocked", "/MOCKED", 502, False)]:
            probe.config = {"offline": False,
                            "failures": [{"pattern": pattern, "kind": "status", "value": status}]}
            probe.reset()
            result, _ = probed([CURL, "-sS", "-o", os.devnull, "-w", "%{http_code}",
                                MADE_UP + path], probe.port, LD_DEBUG="files")
            check(result.returncode == 0 and result.stdout == str(status).encode() and
                  [e["status"] for e in finished(probe.events)] == [status],
                  f"{pattern} matches {path} ({result.stdout})")
            check((b"file=libicuuc" in result.stderr) == needs_icu,
                  f"{pattern}: ICU loaded only for text beyond ASCII")
    finally:
        probe.config = {"failures": [], "offline": False}


def test_multi_interface(probe, target):
    made_up_config(probe)
    probe.reset()
    TargetHandler.hits.clear()
    base = f"http://127.0.0.1:{target.server_address[1]}"
    urls = [f"{MADE_UP}/down", f"{MADE_UP}/mocked", f"{MADE_UP}/late", f"{MADE_UP}/silent",
            f"{MADE_UP}/cut", f"{base}/delayed", f"{base}/final"]
    command = [CURL, "-sS", "-Z", "--parallel-max", "10", "--max-time", "20",
               "-w", "%{http_code} %{url_effective} %{exitcode}\\n", "-o", os.devnull]
    for _ in urls[1:]:
        command += ["-o", os.devnull]
    result, elapsed = probed(command + urls, probe.port)
    lines = sorted(result.stdout.decode().splitlines())
    expected = sorted([f"503 {MADE_UP}/down 0", f"201 {MADE_UP}/mocked 0",
                       f"200 {MADE_UP}/late 0", f"000 {MADE_UP}/silent 28",
                       f"000 {MADE_UP}/cut 7", f"200 {base}/delayed 0", f"200 {base}/final 0"])
    check(lines == expected, f"curl -Z gets every outcome ({lines})")
    check(elapsed < 10, f"the held and silent transfers ran side by side ({elapsed:.2f} s)")
    check(sorted(TargetHandler.hits) == ["/delayed", "/final"], "only the real requests left")
    done = {e["url"]: e for e in finished(probe.events)}
    check(len(done) == len(urls) and len(probe.events) == 2 * len(urls), "each reported once")
    check(done[f"{MADE_UP}/cut"]["errorCode"] == -1009 and
          done[f"{MADE_UP}/cut"]["injected"] == "No internet", "a made-up refusal is -1009")
    check(done[f"{MADE_UP}/late"]["injected"] == "Mocked" and
          done[f"{base}/delayed"]["injected"] == "Delayed 1 s", "held transfers keep their labels")


def test_multi_remove(probe, target):
    made_up_config(probe)
    probe.reset()
    TargetHandler.hits.clear()
    url = f"http://127.0.0.1:{target.server_address[1]}/delayed"
    result, elapsed = probed([CLIENT, "multi-remove", url], probe.port)
    check(result.returncode == 0 and result.stdout == b"multi-remove 0 0\n",
          f"a held handle removed by the app ({result.stdout})")
    time.sleep(1.5)
    check(TargetHandler.hits == [], "the removed handle is never sent")
    check(finished(probe.events) == [] and len(probe.events) == 1,
          "a held handle that the app removed reports no finish")


PYCURL_APP = r"""
import io, sys, pycurl
chunks = []
c = pycurl.Curl()
for url in sys.argv[1:]:
    chunks.clear()
    c.setopt(c.URL, url)
    c.setopt(c.WRITEFUNCTION, chunks.append)
    c.perform()
    print(c.getinfo(c.RESPONSE_CODE), c.getinfo(c.EFFECTIVE_URL), b"".join(chunks).decode())
m = pycurl.CurlMulti()
c.setopt(c.URL, sys.argv[2])
m.add_handle(c)
while True:
    code, running = m.perform()
    if not running:
        break
    m.select(1.0)
print("multi", c.getinfo(c.RESPONSE_CODE), m.info_read()[1] and "done")
"""


def test_pycurl(probe, target):
    if not os.path.exists(SYSTEM_PYTHON) or subprocess.run(
            [SYSTEM_PYTHON, "-c", "import pycurl"], capture_output=True).returncode != 0:
        print("skip - no pycurl (python3-pycurl)")
        return
    made_up_config(probe)
    probe.reset()
    base = f"http://127.0.0.1:{target.server_address[1]}"
    result, _ = probed([SYSTEM_PYTHON, "-c", PYCURL_APP, f"{MADE_UP}/down", f"{MADE_UP}/mocked",
                        f"{base}/final"], probe.port)
    lines = result.stdout.decode().splitlines()
    check(result.returncode == 0 and lines == [
        f"503 {MADE_UP}/down ", f'201 {MADE_UP}/mocked {{"ok":true}}', f"200 {base}/final done",
        "multi 201 done"], f"pycurl's own write callback gets the answers ({lines}, {result.stderr})")
    check(len(finished(probe.events)) == 4, "pycurl's transfers are reported")


# GnuTLS's priority string: only the GnuTLS build of libcurl accepts it as a cipher list.
PYCURL_GNUTLS_APP = r"""
import io, sys, pycurl
c = pycurl.Curl()
c.setopt(c.URL, sys.argv[1])
c.setopt(c.CAINFO, sys.argv[2])
c.setopt(c.SSL_CIPHER_LIST, "NORMAL")
c.setopt(c.WRITEDATA, io.BytesIO())
try:
    c.perform()
    print("ok", c.getinfo(c.RESPONSE_CODE))
except pycurl.error as e:
    print("error", e.args[0])
"""


def test_pycurl_gnutls(probe, scratch):
    """Debian's pycurl links libcurl-gnutls: its calls must reach that build, not the OpenSSL one."""
    if not os.path.exists(SYSTEM_PYTHON) or subprocess.run(
            [SYSTEM_PYTHON, "-c", "import pycurl"], capture_output=True).returncode != 0:
        print("skip - no pycurl (python3-pycurl)")
        return
    key, cert = os.path.join(scratch, "san-key.pem"), os.path.join(scratch, "san-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    # Port 0: the server binds a port of its own and names it ("ACCEPT") once it listens.
    log = os.path.join(scratch, "s_server.log")
    with open(log, "wb") as output:
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                   "-key", key, "-www"], stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            with open(log, errors="replace") as output:
                said = output.read()
            accepting = re.search(r"^ACCEPT 127\.0\.0\.1:(\d+)$", said, re.M)
            if accepting or server.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        if not accepting:
            raise RuntimeError(f"openssl s_server did not listen: {said}")
        url = f"https://127.0.0.1:{accepting.group(1)}/"
        plain = subprocess.run([SYSTEM_PYTHON, "-c", PYCURL_GNUTLS_APP, url, cert],
                               capture_output=True, timeout=30)
        probe.reset()
        result, _ = probed([SYSTEM_PYTHON, "-c", PYCURL_GNUTLS_APP, url, cert], probe.port)
    finally:
        server.terminate()
        server.wait(5)
    check(plain.stdout == b"ok 200\n" and result.stdout == plain.stdout,
          f"NORMAL ciphers work as without the probe ({plain.stdout} / {result.stdout})")
    (event,) = finished(probe.events)
    check(event["url"] == url and event["status"] == 200, "and the transfer is reported")


# An app that waits for its signal with sigwait: the signal must stay pending for it, not go to
# the probe's thread, where its default action would end the process.
PYCURL_SIGWAIT_APP = r"""
import io, os, signal, sys, pycurl
c = pycurl.Curl()
c.setopt(c.URL, sys.argv[1])
c.setopt(c.WRITEDATA, io.BytesIO())
c.perform()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
os.kill(os.getpid(), signal.SIGUSR1)
print("waited", signal.sigwait({signal.SIGUSR1}) == signal.SIGUSR1, flush=True)
"""


def test_signals_stay_the_apps(probe, target):
    if subprocess.run([SYSTEM_PYTHON, "-c", "import pycurl"], capture_output=True).returncode != 0:
        print("skip - no pycurl (python3-pycurl)")
        return
    probe.reset()
    url = f"http://127.0.0.1:{target.server_address[1]}/final"
    result, _ = probed([SYSTEM_PYTHON, "-c", PYCURL_SIGWAIT_APP, url], probe.port)
    check(result.returncode == 0 and result.stdout == b"waited True\n",
          f"the app's sigwait gets its signal (exit {result.returncode})")


# An event-loop app: libcurl's socket and timer callbacks drive it, nothing else wakes it.
PYCURL_EVENT_LOOP_APP = r"""
import selectors, sys, time, pycurl
sel = selectors.DefaultSelector()
m = pycurl.CurlMulti()
deadline = [None]
def on_timer(ms):
    deadline[0] = None if ms < 0 else time.monotonic() + ms / 1000
def on_socket(what, sock, multi, data):
    if sock in sel.get_map():
        sel.unregister(sock)
    if what == pycurl.POLL_REMOVE:
        return
    events = ((selectors.EVENT_READ if what & pycurl.POLL_IN else 0) |
              (selectors.EVENT_WRITE if what & pycurl.POLL_OUT else 0))
    sel.register(sock, events)
m.setopt(pycurl.M_TIMERFUNCTION, on_timer)
m.setopt(pycurl.M_SOCKETFUNCTION, on_socket)
c = pycurl.Curl()
chunks = []
c.setopt(c.URL, sys.argv[1])
c.setopt(c.WRITEFUNCTION, chunks.append)
started = time.monotonic()
m.add_handle(c)
m.socket_action(pycurl.SOCKET_TIMEOUT, 0)
done = False
while not done and time.monotonic() - started < 8:
    wait = 8 if deadline[0] is None else max(0, deadline[0] - time.monotonic())
    events = sel.select(wait) if sel.get_map() else time.sleep(wait) or []
    if not events:
        deadline[0] = None
        m.socket_action(pycurl.SOCKET_TIMEOUT, 0)
    for key, mask in events:
        m.socket_action(key.fd, (pycurl.CSELECT_IN if mask & selectors.EVENT_READ else 0) |
                        (pycurl.CSELECT_OUT if mask & selectors.EVENT_WRITE else 0))
    done = bool(m.info_read()[1])
print("event-loop", c.getinfo(c.RESPONSE_CODE), b"".join(chunks).decode(),
      round(time.monotonic() - started))
"""


def test_pycurl_event_loop(probe, target):
    if not os.path.exists(SYSTEM_PYTHON) or subprocess.run(
            [SYSTEM_PYTHON, "-c", "import pycurl"], capture_output=True).returncode != 0:
        print("skip - no pycurl (python3-pycurl)")
        return
    made_up_config(probe)
    probe.reset()
    result, _ = probed([SYSTEM_PYTHON, "-c", PYCURL_EVENT_LOOP_APP,
                        f"http://127.0.0.1:{target.server_address[1]}/delayed"], probe.port)
    check(result.stdout == b"event-loop 200 done 1\n",
          f"a delayed handle wakes an event-loop app through its own timer ({result.stdout})")
    (event,) = finished(probe.events)
    check(event["injected"] == "Delayed 1 s" and event["status"] == 200, "and is reported")


class LineReader:
    """The lines an app prints, each with the time it arrived."""

    def __init__(self, process):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self.read, args=(process,), daemon=True).start()

    def read(self, process):
        for line in process.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.strip()))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines:
                    if predicate(line):
                        return at, line
                left = end - time.monotonic()
                if left <= 0:
                    return None, None
                self.cond.wait(left)


def watch_offline(probe, command, start_prefix, is_offline, name, last_line=None, while_offline=None):
    """Starts an app under the probe, turns the offline switch on and off, and checks that the
    app hears each change once the configuration changes (the probe polls every 2 s; the limit
    is generous so that a busy machine never fails it, and a change never heard still does)."""
    probe.config = {"failures": [], "offline": False}
    env = dict(os.environ, LD_PRELOAD=LIBRARY, ZR_PROBE_PORT=str(probe.port))
    app = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
    try:
        reader = LineReader(app)
        _, start = reader.wait_for(lambda l: l.startswith(start_prefix), 10)
        check(start is not None and not is_offline(start), f"{name} starts online ({start})")
        time.sleep(0.5)
        reader.lines.clear()
        probe.config = {"failures": [], "offline": True}
        turned = time.monotonic()
        at, line = reader.wait_for(lambda l: l.startswith("changed") and is_offline(l), 20)
        check(at is not None,
              f"{name} sees the network go ({line}, {(at or turned + 99) - turned:.2f} s)")
        if while_offline:
            while_offline(app, reader)
        probe.config = {"failures": [], "offline": False}
        turned = time.monotonic()
        back = start.replace(start_prefix, "changed", 1)
        at, line = reader.wait_for(lambda l: l == back, 20)
        check(at is not None,
              f"{name} sees it come back ({(at or turned + 99) - turned:.2f} s)")
        if last_line:
            reader.wait_for(lambda l: l == last_line, 2)
        return reader
    finally:
        app.terminate()
        app.wait(5)


def real_change_held_back(app, reader):
    app.send_signal(signal.SIGUSR1)
    at, _ = reader.wait_for(lambda l: l == "real change announced", 5)
    time.sleep(0.2)
    lines = [line for _, line in reader.lines]
    check(at is not None and "signal available=1 main-thread=1" not in lines,
          f"a real change while offline is held back ({lines})")


def test_gio_monitor(probe):
    reader = watch_offline(probe, [GIO_APP, "20"], "start",
                           lambda l: "available=0 connectivity=1 reach=0 error=38 property=0" in l,
                           "GIO app",
                           "hook offline=0", real_change_held_back)
    lines = [line for _, line in reader.lines]
    check("signal available=0 main-thread=1" in lines and
          "signal available=1 main-thread=1" in lines,
          "network-changed comes on the app's main context, both ways")
    check("reach-async=0 error=38 main-thread=1" in lines, "async reachability fails while offline")
    check(lines.count("hook offline=1") == 1 and lines.count("hook offline=0") == 1,
          f"the app's TardigonNetworkDidChange hook hears each change once ({lines})")


# python3-gi looks GIO's functions up in libgio itself: only GIO's own module reaches it.
PYGI_APP = r"""
import sys
from gi.repository import Gio, GLib
monitor = Gio.NetworkMonitor.get_default()
target = Gio.NetworkAddress.new("127.0.0.1", 9)
def state(what):
    try:
        reach = int(monitor.can_reach(target, None))
    except GLib.Error as e:
        reach = -e.code
    print(what, f"available={int(monitor.get_network_available())}",
          f"property={int(monitor.props.network_available)}",
          f"connectivity={int(monitor.get_connectivity())}", f"reach={reach}", flush=True)
monitor.connect("network-changed", lambda m, available: state("changed"))
monitor.connect("notify::network-available", lambda m, p: print("notified", flush=True))
state("start")
loop = GLib.MainLoop()
GLib.timeout_add_seconds(int(sys.argv[1]), loop.quit)
loop.run()
"""


def test_python_gi(probe):
    if subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio"],
                      capture_output=True).returncode != 0:
        print("skip - no python3-gi with GIO's introspection data")
        return
    reader = watch_offline(probe, [SYSTEM_PYTHON, "-c", PYGI_APP, "20"], "start",
                           lambda l: "available=0 property=0 connectivity=1 reach=-38" in l,
                           "python3-gi app")
    lines = [line for _, line in reader.lines]
    check(lines.count("notified") >= 2, f"notify::network-available comes both ways ({lines})")


def test_qt_reachability(probe):
    if not os.path.exists(QT_GLIB_PLUGIN):
        print("skip - Qt's glib network-information plugin is not installed")
        return
    watch_offline(probe, [QT_APP, "20"], "start",
                  lambda l: l.endswith("reachability=1") or l.endswith("reachability=2"),
                  "Qt app")


# GIO's network monitor, and Qt's glib backend on it, call the network available only where a
# default route exists. A namespace of the test's own gives the apps that watch the network
# one, over a veth link of its own, and no IPv6, whose addresses would come up as changes
# while they watch.
ROUTED_NAMESPACE = """
ip link set lo up
for setting in /proc/sys/net/ipv6/conf/all/disable_ipv6 /proc/sys/net/ipv6/conf/default/disable_ipv6
do
  if [ -e "$setting" ]; then echo 1 >"$setting"; fi
done
ip link add tardigon0 type veth peer name tardigon1
ip address add 198.18.0.1/24 dev tardigon0
ip link set tardigon0 up
ip link set tardigon1 up
ip route add default via 198.18.0.2 dev tardigon0
exec "$@"
"""


def test_network_watchers(probe):
    """Where a namespace can be made, the apps that watch the network run in one with a default
    route, whatever routes the machine has; else here."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        test_gio_monitor(probe)
        test_python_gi(probe)
        test_qt_reachability(probe)
        return
    result = subprocess.run(["unshare", "--net", "sh", "-ec", ROUTED_NAMESPACE, "sh",
                             sys.executable, os.path.abspath(__file__), LIBRARY, CLIENT, GIO_APP,
                             QT_APP, "--network-watchers"], timeout=240)
    check(result.returncode == 0,
          "the apps that watch the network, in a namespace with a default route")


def network_watchers():
    probe = ProbeServer()
    test_gio_monitor(probe)
    test_python_gi(probe)
    test_qt_reachability(probe)
    return 0


def main():
    if sys.argv[5:] == ["--network-watchers"]:
        return network_watchers()
    if not CURL:
        print("skip - no curl")
        return 77
    probe = ProbeServer()
    target = start_target()
    with tempfile.TemporaryDirectory() as scratch:
        test_idle_process(probe)
        test_started_on_first_use(probe, target)
        test_redirects(probe, target)
        test_refused_batches_are_split(probe, target)
        test_redirect_timings(probe, target)
        test_large_body(probe, target, scratch)
        test_large_headers_sent_cut(probe, target)
        test_uploads(probe, target, scratch)
        test_copied_post_fields(probe, target)
        test_methods(probe, target)
        test_bundle_identifier(probe, target, scratch)
        test_transport_errors(probe, target, scratch)
        test_offline(probe, target)
        test_hostile_config(probe, target)
        test_timeout_and_delay(probe, target)
        test_fork(probe, target)
        test_abort_during_delay(probe, target)
        test_duplicated_and_reset_handles(probe, target)
        test_threads(probe, target)
        test_stalled_probe_server(target)
        test_port_without_digits()
        test_other_uid_listener(target)
        test_made_up_answers(probe, target)
        test_non_ascii_patterns(probe)
        test_multi_interface(probe, target)
        test_multi_remove(probe, target)
        test_pycurl(probe, target)
        test_pycurl_event_loop(probe, target)
        test_pycurl_gnutls(probe, scratch)
        test_signals_stay_the_apps(probe, target)
        test_network_watchers(probe)
    print("all probe end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
