"""c.sys and c.thread against real processes: the example application starts
a worker for CLI_client and answers with the worker's result; lcmd_client
from an engine against the running application; show_luav after a bundle."""
import json
import os
import subprocess
import time
import unittest

from daemon_harness import PACK, Installation

# A "ut" application that prints what c.sys answers.
PROBE = r"""
function lcmd_boot() end
function lcmd_init() end
function lcmd_runmsg() end
function lcmd_unittest(tmp)
  local sys = require "c.sys"
  local reply, err = sys.lcmd_client(tmp, "sys", "status")
  print("reply=" .. tostring(reply))
  print("error=" .. tostring(err))
  print("luav=" .. ("%d.%d.%d.%d"):format(sys.show_luav():byte(1, 4)))
  os.exit(0)
end
"""


class SysWorker(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self, prefix="vireo-e2e-sys-",
                                 personalities=("vireo-dpi-inner", "CLI_client"))
        self.prog, self.tmp, self.data = self.inst.prog, self.inst.tmp, self.inst.data
        self.inst.example_app()
        self.probe = os.path.join(self.inst.root, "probe")
        os.mkdir(self.probe)
        self.inst.link(self.probe, "ut")
        self.inst.app(PROBE, where=self.probe)
        self.cli = lambda *operands: self.inst.cli(*operands, timeout=60)

    def start_daemon(self):
        daemon = self.inst.start("-d", stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(self.inst.socket_path()):
            time.sleep(0.05)
        return daemon

    def run_probe(self):
        result = subprocess.run([os.path.join(self.probe, "ut"), self.tmp], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        return dict(line.split("=", 1) for line in result.stdout.decode().splitlines()
                    if "=" in line)

    def test_cli_starts_a_worker_and_gets_its_answer(self):
        self.start_daemon()
        answers = [json.loads(self.cli("sys", "worker", '{"value":%d}' % v)) for v in (7, 12)]
        for value, answer in zip((7, 12), answers):
            self.assertEqual(answer["result"], 0, answer)
            self.assertEqual(answer["square"], value * value)
            self.assertGreater(answer["worker"], 0)
            # The worker asked the main loop for its settings over the socket
            # before running its start message.
            self.assertEqual(answer["master"], {"log_level": "info", "heid": "gateway"})
        self.assertNotEqual(answers[0]["worker"], 0)
        bad = json.loads(self.cli("sys", "worker", '{"value":"x"}'))
        self.assertEqual(bad["result"], -1)
        # The loop still serves.
        self.assertEqual(json.loads(self.cli("sys", "status"))["result"], 0)

    def test_lcmd_client_against_the_running_application(self):
        self.start_daemon()
        out = self.run_probe()
        self.assertEqual(out["error"], "nil")
        self.assertEqual(json.loads(out["reply"])["result"], 0)

    def test_lcmd_client_with_nobody_listening(self):
        out = self.run_probe()
        self.assertEqual(out["reply"], "nil")
        self.assertTrue(out["error"].startswith("Failed to connect path " + self.tmp), out)

    def test_show_luav_after_init_lua_and_after_a_bundle(self):
        self.assertEqual(self.run_probe()["luav"], "0.0.0.0")
        subprocess.run([PACK, "--version", "2.3.4.10", os.path.join(self.probe, "init.lua"),
                        os.path.join(self.probe, "init.bin")], check=True, timeout=30)
        self.assertEqual(self.run_probe()["luav"], "2.3.4.10")


if __name__ == "__main__":
    unittest.main()
