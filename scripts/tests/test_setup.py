"""scripts/setup's stamp: with everything installed a second run asks dpkg nothing, yet a package
added to any list its command needs is installed where a stamp of the old lists exists.

setup runs from a copy of the repository's scripts folder, so its stamps land in a temporary
build folder; stand-ins for dpkg-query, apt-get, sudo, node and npm come first on PATH."""
import os
import shutil
import subprocess
import tempfile
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "setup")
ADDED = "tardigon-added-package"

# Every package asked about is installed, but those named in the file "absent"; each call is
# logged.
DPKG_QUERY = """#!/bin/sh
echo "dpkg-query $*" >>"$FAKE_DIR/calls"
for arg in "$@"; do
  case "$arg" in -*) continue ;; esac
  grep -qxF "$arg" "$FAKE_DIR/absent" 2>/dev/null || echo "$arg ii"
done
"""
APT_GET = """#!/bin/sh
echo "apt-get $*" >>"$FAKE_DIR/calls"
"""
SUDO = """#!/bin/sh
[ "$1" = -v ] && exit 0
[ "$1" = -n ] && shift
exec "$@"
"""
PRESENT = "#!/bin/sh\nexit 0\n"


class SetupStampTest(unittest.TestCase):
    def fresh_copy(self):
        self.root = tempfile.mkdtemp(prefix="tardigon-setup-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.repo = os.path.join(self.root, "repo")
        os.makedirs(os.path.join(self.repo, "scripts"))
        self.setup = os.path.join(self.repo, "scripts", "setup")
        shutil.copy(SETUP, self.setup)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for name, text in [("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO),
                           ("node", PRESENT), ("npm", PRESENT)]:
            path = os.path.join(self.bin, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, FAKE_DIR=self.root,
                        PATH=self.bin + os.pathsep + os.environ.get("PATH", ""))

    def run_setup(self, purpose):
        """setup's output, and the dpkg-query and apt-get calls it made."""
        calls = os.path.join(self.root, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        done = subprocess.run(["bash", self.setup, purpose], env=self.env, timeout=60,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = []
        if os.path.exists(calls):
            with open(calls, encoding="utf-8") as f:
                lines = f.read().splitlines()
        return done.stderr, lines

    def add_package(self, listing):
        """Adds ADDED to the copy's list, as a developer adds a package, and marks it absent."""
        with open(self.setup, encoding="utf-8") as f:
            text = f.read()
        opening = "\n" + listing + "=(\n"
        self.assertEqual(text.count(opening), 1, listing)
        with open(self.setup, "w", encoding="utf-8") as f:
            f.write(text.replace(opening, opening + "  " + ADDED + "\n"))
        with open(os.path.join(self.root, "absent"), "w", encoding="utf-8") as f:
            f.write(ADDED + "\n")

    def test_a_stamp_spares_the_check_until_a_list_of_its_command_grows(self):
        cases = [  # (command, list the package is added to, whether that command installs it)
            ("test", "test_packages", True),
            ("bench", "test_packages", True),
            ("run", "run_packages", True),
            ("run", "test_packages", False),
        ]
        for purpose, listing, installs in cases:
            with self.subTest(purpose=purpose, listing=listing):
                self.fresh_copy()
                _, calls = self.run_setup(purpose)
                self.assertTrue(calls and calls[0].startswith("dpkg-query"), calls)
                self.assertFalse([c for c in calls if c.startswith("apt-get")], calls)
                stamp = os.path.join(self.repo, "build", ".setup-" + purpose)
                self.assertTrue(os.path.isfile(stamp))
                # Nothing changed: the stamp answers alone.
                self.assertEqual(self.run_setup(purpose)[1], [])

                self.add_package(listing)
                stderr, calls = self.run_setup(purpose)
                installs_added = [c for c in calls
                                  if c.startswith("apt-get") and " install " in c
                                  and c.endswith(" " + ADDED)]
                if installs:
                    self.assertEqual(len(installs_added), 1, calls)
                    self.assertIn("Installing Debian packages: " + ADDED, stderr)
                else:
                    self.assertEqual(installs_added, [], calls)


if __name__ == "__main__":
    unittest.main()
