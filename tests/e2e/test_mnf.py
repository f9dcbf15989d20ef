"""c.mnf against the real ipset and iptables, inside a private network namespace.

Runs tests/lua/mnf_test.lua through the "ut" personality under `unshare -n`,
so the host's firewall is never touched. Recording wrappers for ipset,
iptables and reboot come first in PATH: they append every run's arguments to
a calls file (the Lua cases read it) and then run the real tool; the reboot
stand-in only leaves a marker, so an injected "; reboot" is seen, not obeyed.
"""

import glob
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ.get("VIREO_BIN_DIR", os.path.join(os.getcwd(), "build", "bin"))
SOURCE_DIR = os.environ.get("VIREO_SOURCE_DIR", os.getcwd())
UT = os.path.join(BIN_DIR, "..", "luatest", "ut")
LUA_TEST = os.path.join(SOURCE_DIR, "tests", "lua", "mnf_test.lua")
TEMP_PATTERNS = ["/tmp/ipset_adddel_*", "/tmp/ipset_list_*", "/tmp/rule_list_*"]

RECORDER = """#!/bin/sh
{{ printf '%s\\037' "{name}" "$@"; printf '\\036'; }} >> "$MNF_CALLS"
exec {real} "$@"
"""

REBOOT = """#!/bin/sh
echo reboot >> "$MNF_DIR/pwned"
"""


def in_netns(*command):
    return subprocess.run(["unshare", "-n", *command], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def pick_iptables():
    """The iptables that works in a fresh namespace: Debian 12's default
    (nf_tables backend) first, the legacy backend otherwise."""
    for name in ("iptables", "iptables-nft", "iptables-legacy"):
        path = shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")
        if path and in_netns(path, "-t", "filter", "-nL"):
            return path
    return None


def temp_files():
    return {path for pattern in TEMP_PATTERNS for path in glob.glob(pattern)}


class MnfTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for a private network namespace")
        if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("unshare -n is not permitted here")
        self.ipset = shutil.which("ipset", path="/usr/sbin:/sbin:/usr/bin:/bin")
        if not self.ipset or not in_netns(self.ipset, "list"):
            self.skipTest("ipset is missing or does not work in a namespace")
        self.iptables = pick_iptables()
        if not self.iptables:
            self.skipTest("no iptables backend works in a namespace")
        self.dir = tempfile.mkdtemp(prefix="mnf_e2e_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wrappers = os.path.join(self.dir, "bin")
        os.mkdir(self.wrappers)
        self.write_script("ipset", RECORDER.format(name="ipset", real=self.ipset))
        self.write_script("iptables", RECORDER.format(name="iptables", real=self.iptables))
        self.write_script("reboot", REBOOT)

    def write_script(self, name, text):
        path = os.path.join(self.wrappers, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)

    def test_module_in_private_namespace(self):
        before = temp_files()
        env = dict(os.environ,
                   PATH=self.wrappers + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                   VIREO_MNF_NETNS="1",
                   MNF_CALLS=os.path.join(self.dir, "calls"),
                   MNF_DIR=self.dir)
        run = subprocess.run(["unshare", "-n", UT, LUA_TEST], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=300)
        report = "iptables: %s\n%s" % (self.iptables, run.stdout)
        self.assertEqual(run.returncode, 0, report)
        self.assertIn(" passed, 0 failed", run.stdout, report)
        self.assertNotIn("skipped", run.stdout, report)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")), "an injection ran")
        self.assertEqual(temp_files() - before, set(), "temporary files left behind")


if __name__ == "__main__":
    unittest.main()
