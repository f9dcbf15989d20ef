"""c.sys network functions in a private network namespace with a veth pair.

The namespace is laid out with `ip` (addresses, a default route, a route with
a metric, several hundred host routes) and tests/lua/netns_check.lua runs in it
through the "ut" personality. Needs root and network namespaces."""
import os
import subprocess
import tempfile
import unittest

BIN = os.environ.get("VIREO_BIN_DIR", "build/bin")
SRC = os.environ.get("VIREO_SOURCE_DIR", ".")
ROUTE_COUNT = 600

SETUP = """
set -e
ip link set lo up
ip link add veth0 address 02:00:00:00:00:01 type veth peer name veth1 address 02:00:00:00:00:02
ip link set veth0 up
ip link set veth1 up
ip addr add 192.0.2.1/24 brd + dev veth0
ip -6 addr add 2001:db8::1/64 dev veth0 nodad
ip route add default via 192.0.2.254
ip route add 203.0.113.0/24 via 192.0.2.253 metric 77
ip -6 route add default via 2001:db8::fe
ip -batch {batch}
export VETH_INDEX=$(ip -o link show veth0 | cut -d: -f1)
exec {ut} {script}
"""


def namespaces_usable():
    if os.geteuid() != 0:
        return "needs root"
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return "unshare -n is not permitted here"
    return None


class SysNetnsTest(unittest.TestCase):
    def test_network_functions(self):
        reason = namespaces_usable()
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as tmp:
            # The ut personality loads the test application beside it.
            ut = os.path.join(tmp, "ut")
            os.symlink(os.path.join(BIN, "vireo-dpi-inner"), ut)
            os.symlink(os.path.join(SRC, "tests/lua/init.lua"), os.path.join(tmp, "init.lua"))
            batch = os.path.join(tmp, "routes")
            with open(batch, "w") as f:
                for i in range(ROUTE_COUNT):
                    f.write("route add 198.18.%d.%d/32 via 192.0.2.252\n" % (i // 250, i % 250 + 1))
            script = SETUP.format(batch=batch, ut=ut,
                                  script=os.path.join(SRC, "tests/lua/netns_check.lua"))
            env = dict(os.environ, ROUTE_COUNT=str(ROUTE_COUNT))
            run = subprocess.run(["unshare", "-n", "sh", "-c", script], env=env,
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("4 passed, 0 failed", run.stdout)


if __name__ == "__main__":
    unittest.main()
