"""Packet capture and raw sending for real: runs the "pcap" and "c.socket"
module tests inside a private network namespace with a veth pair, through
the "ut" personality. Needs root (CI has it); skipped with a reason otherwise.
"""
import os
import shutil
import subprocess
import unittest

BIN_DIR = os.environ.get("VIREO_BIN_DIR", "")
SOURCE_DIR = os.environ.get("VIREO_SOURCE_DIR", "")
UT = os.path.join(BIN_DIR, "..", "luatest", "ut")
TESTS = [os.path.join(SOURCE_DIR, "tests", "lua", name)
         for name in ("pcap_test.lua", "socket_test.lua")]

# Inside the namespaces (network, and mount for a sysfs that shows this
# network namespace's interfaces): the pair vtx <-> vrx; vtx owns 10.199.0.1/24 and a
# permanent neighbour 10.199.0.2 at vrx's hardware address, so packets routed
# to 10.199.0.2 leave through vtx and arrive on vrx. vrx has no address but a
# neighbour entry for 10.199.0.2 at vtx's hardware address, so a socket bound
# to vrx sends the other way. IPv6 is off to keep the link quiet.
SETUP = """
set -e
mount -t sysfs sysfs /sys
ip link set lo up
ip link add vtx type veth peer name vrx
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
ip link set vtx up
ip link set vrx up
ip addr add 10.199.0.1/24 dev vtx
ip neigh replace 10.199.0.2 lladdr "$(cat /sys/class/net/vrx/address)" nud permanent dev vtx
ip neigh replace 10.199.0.2 lladdr "$(cat /sys/class/net/vtx/address)" nud permanent dev vrx
exec "$0" "$@"
"""


def unavailable():
    """Why the namespace cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root for a network namespace and raw sockets"
    if os.environ.get("VIREO_EMULATED"):
        return "user-mode emulation does not implement the capture ioctls (SIOCETHTOOL)"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True).returncode != 0:
        return "unshare -n -m is not permitted here"
    return None


class PacketNetnsTest(unittest.TestCase):
    def setUp(self):
        reason = unavailable()
        if reason:
            self.skipTest(reason)

    def test_capture_and_raw_send_on_veth(self):
        env = dict(os.environ, VIREO_NETNS_VETH="vtx vrx")
        run = subprocess.run(["unshare", "-n", "-m", "sh", "-c", SETUP, UT] + TESTS,
                             env=env, capture_output=True, text=True, errors="replace",
                             timeout=120)
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, output)
        # Every case must have run for real, none skipped for want of the pair.
        self.assertNotIn("skipped:", output, output)
        self.assertIn("ok   capture of a raw IP send", output, output)
        self.assertIn("ok   raw_pip_send: the frame arrives byte for byte", output, output)


if __name__ == "__main__":
    unittest.main()
