"""The example application's "arch info" over CLI_client: the identity of
the device as the device-information stand-in reports it, pinned by a
fixture, and a failing library answered with an error reply."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("VIREO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
SRC = os.environ.get("VIREO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
DAEMON = os.path.realpath(os.path.join(BIN, "vireo-dpi-inner"))
EXAMPLE = os.path.join(SRC, "examples/app/init.lua")


class ArchInfo(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="vireo-e2e-identity-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.prog = os.path.join(self.dir, "bin")
        self.tmp = os.path.join(self.dir, "tmp")
        self.data = os.path.join(self.dir, "data")
        for d in (self.prog, self.tmp, self.data):
            os.mkdir(d)
        for name in ("vireo-dpi-inner", "CLI_client"):
            os.symlink(DAEMON, os.path.join(self.prog, name))
        shutil.copy(EXAMPLE, os.path.join(self.prog, "init.lua"))
        self.fixture = os.path.join(self.dir, "fixture.json")

        env = dict(os.environ, INFORMGETDATA_FIXTURE=self.fixture)
        daemon = subprocess.Popen(
            [os.path.join(self.prog, "vireo-dpi-inner"), "-T", self.tmp, "-D", self.data],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)
        socket = os.path.join(self.tmp, ".__scli")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not os.path.exists(socket):
            time.sleep(0.05)
        self.assertTrue(os.path.exists(socket), "the main loop serves " + socket)

    def write_fixture(self, value):
        with open(self.fixture, "w") as f:
            json.dump(value, f)

    def arch_info(self):
        result = subprocess.run([os.path.join(self.prog, "CLI_client"), "-T", self.tmp, "arch",
                                 "info"], stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(result.returncode, 0)
        return json.loads(result.stdout.decode())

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
