"""The daemon loads a packed bundle and starts the application with the start messages."""
import json
import os
import subprocess
import time
import unittest

from daemon_harness import PACK, Installation

# Records its start calls in the temporary directory it is given.
RECORDER = r"""
local cjson = require "cjson"
local record = {}
function lcmd_boot(tmppath, datapath)
  record.tmppath, record.datapath = tmppath, datapath
end
function lcmd_init(...)
  record.init = {...}
  record.rootpath = rootpath
  -- Written beside and renamed, so the test never reads a partial record.
  local path = record.tmppath .. "/record.json"
  local f = assert(io.open(path .. ".part", "w"))
  f:write(cjson.encode(record))
  f:close()
  assert(os.rename(path .. ".part", path))
end
function lcmd_runmsg(msg) return nil end
function lcmd_loop() while true do os.execute("sleep 1") end end
function lcmd_errhandle(e) return tostring(e) end
"""

SET_LOG_DEBUG = '{"subtype":"sys", "action":"set_log", "level":"info", "lineinfo":true}'
SET_LOG = '{"subtype":"sys", "action":"set_log", "level":"error"}'
SET_HEID = '{"subtype":"arch", "action":"set_heid", "heid":"gateway"}'


class EngineStart(unittest.TestCase):
    def setUp(self):
        # Installed layout: programs in prog/, data/ beside it, tmp/ for the socket and lock.
        self.inst = Installation(self, prefix="vireo-e2e-engine-", prog="prog",
                                 personalities=("vireo-dpi-inner",))
        self.dir, self.prog = self.inst.root, self.inst.prog
        self.tmp, self.data = self.inst.tmp, self.inst.data
        self.source = os.path.join(self.dir, "app.lua")
        with open(self.source, "w") as f:
            f.write(RECORDER)

    def pack(self, *options):
        bundle = os.path.join(self.prog, "init.bin")
        result = subprocess.run([PACK, *options, self.source, bundle],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(result.returncode, 0, result.stdout)
        return bundle

    def start(self, *options):
        return self.inst.start(*options, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait_for_record(self, daemon):
        path = os.path.join(self.tmp, "record.json")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(path):
            time.sleep(0.05)
        daemon.kill()
        self.assertTrue(os.path.exists(path), daemon.stdout.read().decode())
        with open(path) as f:
            return json.load(f)

    def test_bundle_starts_with_the_exact_start_messages(self):
        self.pack("--version", "1.2.3.4", "--key-tail", "0badcafe")
        for debug, set_log in ((True, SET_LOG_DEBUG), (False, SET_LOG)):
            with self.subTest(debug=debug):
                if os.path.exists(os.path.join(self.tmp, "record.json")):
                    os.unlink(os.path.join(self.tmp, "record.json"))
                daemon = self.start(*(["-d"] if debug else []))
                record = self.wait_for_record(daemon)
                self.assertEqual(record["tmppath"], self.tmp)
                self.assertEqual(record["datapath"], self.data)
                self.assertEqual(record["rootpath"], self.prog)
                self.assertEqual(record["init"],
                                 [self.prog + "/config", set_log, "", SET_HEID])

    def test_wrong_key_tail_fails_the_start_with_129(self):
        bundle = self.pack("--key-tail", "00000001")
        with open(bundle, "r+b") as f:
            f.seek(20)
            f.write(bytes([0, 0, 0, 2]))
        started = time.monotonic()
        daemon = self.start("-d")
        out = daemon.communicate(timeout=60)[0].decode()
        self.assertEqual(daemon.returncode, 129, out)
        self.assertGreaterEqual(time.monotonic() - started, 9, "the pause before exiting")
        self.assertRegex(out, r"\]\[fatal\]\[app_lcmd_init\]: failed init lua state\n")
        self.assertRegex(out, r"\]\[error\]\[main\]: failed to init lua engine\n")
        self.assertNotIn("lcmd_load_file", out, "a bad key is not a load error")

    def test_packer_help_and_bad_usage(self):
        result = subprocess.run([PACK, "--help"], stdout=subprocess.PIPE)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"usage: vireo-pack [--version a.b.c.d] [--key-tail HEX]", result.stdout)
        out = os.path.join(self.dir, "o")
        missing = os.path.join(self.dir, "missing.lua")
        empty = os.path.join(self.dir, "empty.lua")
        open(empty, "w").close()
        for args in (["--version", "1.2.3", self.source, out],
                     ["--version", "1.2.3.256", self.source, out],
                     ["--key-tail", "xyz", self.source, out],
                     ["--bogus", self.source, out],
                     [self.source],
                     [missing, out],
                     [empty, out]):
            with self.subTest(args=args):
                result = subprocess.run([PACK, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.assertNotEqual(result.returncode, 0)
                self.assertFalse(os.path.exists(out))

if __name__ == "__main__":
    unittest.main()
