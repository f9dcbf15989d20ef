"""The example application's "arch info" over CLI_client: the identity of
the device as the device-information stand-in reports it, pinned by a
fixture, and a failing library answered with an error reply."""
import json
import os
import subprocess
import unittest

from daemon_harness import Installation


class ArchInfo(unittest.TestCase):
    def setUp(self):
        inst = Installation(self, prefix="vireo-e2e-identity-",
                            personalities=("vireo-dpi-inner", "CLI_client"))
        self.prog, self.tmp = inst.prog, inst.tmp
        inst.example_app()
        self.fixture = os.path.join(inst.root, "fixture.json")
        env = dict(os.environ, INFORMGETDATA_FIXTURE=self.fixture)
        self.daemon = inst.start(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        inst.wait_for_socket(10)

    def write_fixture(self, value):
        with open(self.fixture, "w") as f:
            json.dump(value, f)

    def arch_info(self):
        result = subprocess.run([os.path.join(self.prog, "CLI_client"), "-T", self.tmp, "arch",
                                 "info"], stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 0)
        return json.loads(result.stdout.decode())

    def mapped(self, name):
        with open("/proc/%d/maps" % self.daemon.pid) as f:
            return name in f.read()

    def test_library_opened_at_the_first_call(self):
        # Not at start: a daemon whose application never asks does not map it.
        self.assertFalse(self.mapped("libinformgetdata"))
        self.write_fixture({"szDeviceMac": "00:1A:2B:3C:4D:5E"})
        self.assertEqual(self.arch_info()["result"], 0)
        self.assertTrue(self.mapped("libinformgetdata"))

    def test_identity_follows_the_library(self):
        self.write_fixture({"szDeviceMac": "00:1A:2B:3C:4D:5E", "pppoe": "user@isp"})
        self.assertEqual(self.arch_info(), {
            "result": 0, "sn": "001A2B3C4D5E", "mac": "00:1A:2B:3C:4D:5E",
            "oui": "corvina_ZTR00K-B", "int_ver": "2.3.4.5", "pppoe": "user@isp"})

        self.write_fixture({"status": 2})
        reply = self.arch_info()
        self.assertEqual(reply["result"], -1)
        self.assertIn("device-information library", reply["error"])

        # Without the fixture file: the host's own default-route interface.
        os.remove(self.fixture)
        reply = self.arch_info()
        self.assertEqual(reply["result"], 0)
        self.assertRegex(reply["sn"], r"^[0-9A-F]{12}$")
        self.assertEqual(reply["sn"], reply["mac"].replace(":", ""))


if __name__ == "__main__":
    unittest.main()
