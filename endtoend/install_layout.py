#!/usr/bin/env python3
"""`cmake --install` into a folder of the test's own, then the installed tree used as a user
would: the layout the desktop, systemd and polkit read, and the installed Tardigon (offscreen)
finding its parts from bin/ alone. The simulator tool is the fake `xcrun`; pkexec is a stand-in
that writes down what it was asked to run and refuses.

The application runs in network and mount namespaces of the test's own, with a tmpfs on /run, so
that it never reaches the machine's extension daemon. Needs root; exits 77 (skipped) otherwise.

Usage: install_layout.py CMAKE BUILD_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "test-support", "python"))
from tardigon_netns import SKIP, check, failures, stop_process, wait_until  # noqa: E402

NODE_DIR = os.path.join(SOURCE, "test-support", "node")
MCP_CLIENT = os.path.join(SOURCE, "mcp-server", "tests", "mcp-client.cjs")
DEVICE = "A1B2C3D4-0000-4000-8000-000000000034"

# Every file the install must give, with whether it must be executable.
LAYOUT = [
    ("bin/Tardigon", True),
    ("bin/tardigon-mcp", True),
    ("libexec/tardigon/tardigon-privileged-helper", True),
    ("libexec/tardigon/com.orvendal.Tardigon.ProxyExtension", True),
    ("share/tardigon/Info.json", False),
    ("share/tardigon/ZRNetworkProbe.so", False),
    ("share/tardigon/ZRNetworkProbeEngine.so", False),
    ("share/tardigon/tardigon", True),
    ("share/applications/com.orvendal.Tardigon.desktop", False),
    ("share/icons/hicolor/scalable/apps/com.orvendal.Tardigon.svg", False),
    ("share/polkit-1/actions/com.orvendal.Tardigon.policy", False),
    ("lib/systemd/system/com.orvendal.Tardigon.ProxyExtension.service", False),
]


def main(cmake, build):
    if os.geteuid() != 0:
        print("skipped: the installed application runs in namespaces, which need root")
        return SKIP
    for tool in ("unshare", "ip", "curl"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="tardigon-install-34-")
    os.chmod(work, 0o755)
    try:
        prefix = os.path.join(work, "prefix")
        installed = subprocess.run((cmake, "--install", build, "--prefix", prefix), capture_output=True,
                                   text=True, timeout=300)
        if not check(installed.returncode == 0, f"cmake --install succeeds ({installed.stderr.strip()[-500:]})"):
            return 1
        check_layout(prefix)
        inner = subprocess.run(("unshare", "--mount", "--net", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), "--inside", work, prefix), timeout=300)
        return 1 if failures or inner.returncode != 0 else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_layout(prefix):
    for path, executable in LAYOUT:
        full = os.path.join(prefix, path)
        check(os.path.isfile(full) and (not executable or os.access(full, os.X_OK)),
              f"{path} is installed" + (" and executable" if executable else ""))
    modules = os.path.join(prefix, "share", "tardigon", "gio-modules")
    check(os.path.isdir(modules) and any(name.endswith(".so") for name in os.listdir(modules)),
          "share/tardigon/gio-modules holds the probe's GIO module")
    for folder in ("icons", "symbols"):
        path = os.path.join(prefix, "share", "tardigon", folder)
        check(os.path.isdir(path) and os.listdir(path), f"share/tardigon/{folder} is installed")
    # Nothing of the build tree reaches the install.
    leftovers = [os.path.join(root, name) for root, _, names in os.walk(prefix) for name in names
                 if name.endswith((".a", ".o", ".cmake")) or "CMakeFiles" in root]
    check(not leftovers, f"the install holds no build files ({leftovers[:3]})")

    desktop = os.path.join(prefix, "share", "applications", "com.orvendal.Tardigon.desktop")
    if shutil.which("desktop-file-validate") and os.path.exists(desktop):
        validated = subprocess.run(("desktop-file-validate", desktop), capture_output=True, text=True)
        check(validated.returncode == 0 and "error" not in validated.stdout,
              f"desktop-file-validate accepts the desktop entry ({validated.stdout.strip()[:300]})")
    # The unit and the policy name the root-owned copies the helper makes under /usr/libexec
    # (never the prefix, which a user may own), by the names this install gives the programs.
    names = {"lib/systemd/system/com.orvendal.Tardigon.ProxyExtension.service": r"^ExecStart=(\S+)",
             "share/polkit-1/actions/com.orvendal.Tardigon.policy":
                 r'"org\.freedesktop\.policykit\.exec\.path">([^<]+)<'}
    for path, pattern in names.items():
        if not os.path.exists(os.path.join(prefix, path)):
            continue
        with open(os.path.join(prefix, path)) as f:
            found = re.search(pattern, f.read(), re.MULTILINE)
        program = found.group(1) if found else ""
        check(os.path.dirname(program) == "/usr/libexec/tardigon" and
              os.path.isfile(os.path.join(prefix, "libexec", "tardigon", os.path.basename(program))),
              f"{path} names a program this install gives, in /usr/libexec/tardigon ({program})")


# ---- inside the test's namespaces ---------------------------------------------------------------

def inside(work, prefix):
    subprocess.run(("ip", "link", "set", "lo", "up"), check=True)
    # A tmpfs on /run hides the machine's extension daemon and its control socket.
    subprocess.run(("mount", "-t", "tmpfs", "tardigon-install-34", "/run"), check=True)
    home = os.path.join(work, "home")
    bin_dir = os.path.join(home, "bin")
    for folder in ("config/tardigon", "runtime", "bin"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    with open(os.path.join(home, "config", "tardigon", "com.orvendal.Tardigon.json"), "w") as f:
        json.dump({"OnboardingCompleted": True, "AutomationEnabled": True}, f)
    # pkexec writes down the program it was asked to run as root, then answers as a dismissed
    # password prompt does.
    asked = os.path.join(work, "pkexec-calls")
    with open(os.path.join(bin_dir, "pkexec"), "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> {asked}\nexit 126\n')
    os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)
    # The simulator tool's stand-in: one booted device with one running app.
    os.symlink(os.path.join(SOURCE, "test-support", "fakes", "xcrun"), os.path.join(bin_dir, "xcrun"))
    data = os.path.join(work, "device")
    bundle = os.path.join(data, "Containers", "Bundle", "Application", "1", "Shop.app")
    os.makedirs(bundle)
    with open(os.path.join(bundle, "Info.plist"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                "<key>CFBundleIdentifier</key><string>com.example.shop</string>"
                "<key>CFBundleName</key><string>Shop</string></dict></plist>\n")
    with open(os.path.join(bin_dir, "xcrun-state.json"), "w") as f:
        json.dump({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
                      {"udid": DEVICE, "name": "iPhone 15", "state": "Booted", "dataPath": data}]},
                   "running": {DEVICE: [[os.getpid(), 0, "UIKitApplication:com.example.shop[9f3c][rb-legacy]"]]}},
                  f)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), PATH=bin_dir + ":" + os.environ.get("PATH", ""),
               # Run as root here, the application would install the extension for real rather
               # than ask the pkexec stand-in.
               TARDIGON_INSTALL_THROUGH_PKEXEC="1")
    # The namespace is the test's own: everything meets on the fixed ports, 47300 and 47301.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SIMULATOR_UDID", "LD_PRELOAD",
                 "TARDIGON_PORT", "ZR_PROBE_PORT"):
        env.pop(name, None)

    # Started by its installed path, as the desktop entry's Exec= does through PATH.
    log_path = os.path.join(work, "application.log")
    with open(log_path, "w") as log:
        app = subprocess.Popen((os.path.join(prefix, "bin", "Tardigon"),), env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    try:
        used(prefix, env, app, asked)
    finally:
        stop_process(app, 30)
        if failures:
            with open(log_path) as f:
                print("---- application log\n" + f.read()[-4000:])
    return 1 if failures else 0


def used(prefix, env, app, asked):
    resources = os.path.join(prefix, "share", "tardigon")

    def tool(*arguments):
        result = subprocess.run((os.path.join(resources, "tardigon"),) + arguments, env=env,
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    answered = wait_until(lambda: tool("status")[0] == 0 or app.poll() is not None, 90)
    if not check(answered and app.poll() is None, "the installed shell tool reaches the installed Tardigon"):
        return
    code, output = tool("set", "--app", "com.example.shop", "--simulator", "booted")
    check("The rule was saved" in output, f"a rule for the simulator app is saved ({output.strip()[:300]})")

    # The probe library: relaunched into the app through the simulator tool.
    code, output = tool("relaunch", "--app", "com.example.shop", "--simulator", "booted")
    check(code == 0 and '"relaunched"' in output, f"the app is relaunched ({output.strip()[:300]})")
    library = None
    with open(os.path.join(env["PATH"].split(":")[0], "xcrun-calls.jsonl")) as calls:
        for line in calls:
            library = json.loads(line).get("env", {}).get("SIMCTL_CHILD_DYLD_INSERT_LIBRARIES", library)
    check(library == os.path.join(resources, "ZRNetworkProbe.so"),
          f"the relaunch injects the installed probe library ({library})")

    # The probe's engine loads from beside the installed library.
    probed = subprocess.run(("curl", "-sS", "-o", "/dev/null", "http://127.0.0.1:47300/"),
                            env=dict(env, LD_PRELOAD=os.path.join(resources, "ZRNetworkProbe.so")),
                            capture_output=True, text=True, timeout=60)
    check("Request monitoring is on" in probed.stderr,
          f"curl preloaded with the installed probe loads its engine ({probed.stderr.strip()[:300]})")

    # The helper: the rule needs the extension, whose installation goes through pkexec.
    helper = os.path.join(prefix, "libexec", "tardigon", "tardigon-privileged-helper")
    requested = wait_until(lambda: os.path.exists(asked) and open(asked).read(), 30)
    check(requested and requested.split()[:2] == [helper, "install-extension"],
          f"the extension is installed through the installed helper ({(requested or '').strip()})")

    # The installed MCP server, driven by the official client, reaches the installed Tardigon.
    if os.path.isdir(os.path.join(NODE_DIR, "node_modules", "@modelcontextprotocol", "sdk")):
        plan = {"nodeDir": NODE_DIR, "command": os.path.join(prefix, "bin", "tardigon-mcp"),
                "env": {},
                "calls": [{"name": "status", "arguments": {}}]}
        client = subprocess.run(("node", MCP_CLIENT, json.dumps(plan)), env=env, capture_output=True,
                                text=True, timeout=120)
        try:
            result = json.loads(client.stdout[client.stdout.index("{"):])["results"][0]
        except (ValueError, KeyError, IndexError):
            result = {"isError": True, "output": client.stdout + client.stderr}
        check(client.returncode == 0 and not result.get("isError", False) and "com.example.shop" in json.dumps(result),
              f"the installed tardigon-mcp answers from the installed Tardigon ({json.dumps(result)[:300]})")
    else:
        print("the MCP client from npm is missing (run scripts/setup): tardigon-mcp is not tried")
    check(app.poll() is None, "the installed Tardigon still runs")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
