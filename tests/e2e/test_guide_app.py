"""The application of docs/writing-an-application.md, as its reader would
use it: packed and signed with vireo-pack, checked with openssl, started by
the daemon, asked with CLI_client (a worker's answer and the health probe
included), its unit tests run with ut, and its upgrade request ending the
daemon with the code the supervisor acts on."""
import json
import os
import shutil
import subprocess
import unittest

from daemon_harness import PACK, SOURCE_DIR, Installation

GUIDE_APP = os.path.join(SOURCE_DIR, "docs", "example-app", "init.lua")


class GuideApplication(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self, prefix="vireo-e2e-guide-")
        self.bundle = os.path.join(self.inst.prog, "init.bin")

    def pack(self):
        """init.bin from the guide's source, signed when openssl is there."""
        args = [PACK, "--version", "1.0.0.1"]
        key = os.path.join(self.inst.root, "upgrade.key")
        signed = shutil.which("openssl") is not None
        if signed:
            subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-out", key], check=True,
                           capture_output=True)
            args += ["--sign", key]
        subprocess.run(args + [GUIDE_APP, self.bundle], check=True, capture_output=True)
        if signed:
            pub = os.path.join(self.inst.root, "upgrade.pub")
            subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True,
                           capture_output=True)
            check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature",
                                    self.bundle + ".sig", self.bundle], capture_output=True,
                                   text=True)
            self.assertEqual(check.stdout, "Verified OK\n", check.stderr)

    def ask(self, *operands):
        return json.loads(self.inst.cli(*operands))

    def test_pack_run_ask_and_upgrade(self):
        self.pack()
        daemon = self.inst.start("-r", "9")
        self.inst.wait_for_socket()
        self.assertEqual(self.ask("hello", "greet", '{"name":"world"}'),
                         {"result": 0, "greeting": "hello, world"})
        status = self.ask("sys", "status")
        self.assertEqual((status["version"], status["ret_code"]), ("1.0.0.1", 9), status)
        self.assertEqual(self.ask("sys", "collect_memory")["result"], 0, "the health probe")
        square = self.ask("hello", "square", '{"n":12}')
        self.assertEqual((square["result"], square["square"]), (0, 144), square)
        self.assertEqual(self.ask("sys", "set_log", '{"level":"loud"}')["result"], -1)
        self.assertEqual(self.ask("sys", "upgrade", '{"kind":"bundle"}'),
                         {"result": 0, "exit": 131})
        self.assertEqual(daemon.wait(timeout=30), 131)

    def test_unit_tests_under_ut(self):
        self.pack()
        result = subprocess.run([os.path.join(self.inst.prog, "ut")], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("5 passed, 0 failed", result.stdout)


if __name__ == "__main__":
    unittest.main()
