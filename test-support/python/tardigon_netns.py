"""Network namespaces, the daemon's control socket and rule building, shared by the daemon's
end-to-end test and the relay benchmarks. Everything here runs as root."""
import base64
import json
import os
import socket
import subprocess
import time
import uuid

# Not a private range: relays treat local networks apart (no failure modes there).
APP_ADDRESS, NET_ADDRESS = "198.18.0.1", "198.18.0.2"
UNRESTRICTED = {"latencyMs": 0, "jitterMs": 0, "lossPercent": 0}


def run(*args, check_status=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check_status and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {result.stderr.strip()}")
    return result


def rule(identifier, conditions=None, failure=None, hosts=None):
    value = {"id": str(uuid.uuid4()).upper(), "appIdentifier": identifier, "displayName": identifier}
    if hosts is not None:
        value["hosts"] = {"mode": "only", "patterns": hosts}
    if failure is not None:
        value["failure"] = failure
    value["isEnabled"] = True
    value["profile"] = {"shape": {"constant": {"_0": conditions or UNRESTRICTED}}}
    return value


class Namespaces:
    def __init__(self):
        tag = f"tg{os.getpid() % 100000}"
        self.app, self.net = f"{tag}a", f"{tag}n"
        self.processes = []

    def __enter__(self):
        run("ip", "netns", "add", self.app)
        run("ip", "netns", "add", self.net)
        run("ip", "link", "add", f"{self.app}v", "type", "veth", "peer", "name", f"{self.net}v")
        run("ip", "link", "set", f"{self.app}v", "netns", self.app)
        run("ip", "link", "set", f"{self.net}v", "netns", self.net)
        for ns, address in ((self.app, APP_ADDRESS), (self.net, NET_ADDRESS)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", f"{ns}v")
            run("ip", "-n", ns, "link", "set", f"{ns}v", "up")
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for ns in (self.app, self.net):
            run("ip", "netns", "del", ns, check_status=False)

    def spawn(self, ns, *args, **kwargs):
        process = subprocess.Popen(("ip", "netns", "exec", ns) + args, **kwargs)
        self.processes.append(process)
        return process

    def run_in(self, ns, *args, timeout=60):
        return run("ip", "netns", "exec", ns, *args, check_status=False, timeout=timeout)


class Control:
    """A client of the daemon's control socket: one JSON object per line each way."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(100):
            try:
                self.socket.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        self.file = self.socket.makefile("r")
        self.next_id = 1

    def call(self, op, **fields):
        request = {"id": self.next_id, "op": op, **fields}
        self.next_id += 1
        self.socket.sendall((json.dumps(request) + "\n").encode())
        while True:
            answer = json.loads(self.file.readline())
            if answer.get("id") == request["id"]:
                return answer

    def message(self, message):
        data = self.call("message", data=json.dumps(message))["data"]
        return None if data is None else json.loads(data)

    def wait_status(self, status, seconds=10):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.call("status")["status"] == status:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.socket.close()


def manager(configuration):
    data = base64.b64encode(json.dumps(configuration).encode()).decode()
    return {"enabled": True, "onDemandEnabled": True,
            "providerBundleIdentifier": "com.orvendal.Tardigon.ProxyExtension",
            "serverAddress": "Tardigon", "localizedDescription": "Tardigon",
            "providerConfiguration": {"configuration": {"data": data}}}


