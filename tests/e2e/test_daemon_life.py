"""The running daemon: example application over CLI_client, set_ret_code,
an ending main loop, the console on a pipe and the "ut" personality."""
import json
import os
import select
import signal
import subprocess
import time
import unittest

from daemon_harness import EXAMPLE, Installation, read

# Records every message it receives, in order, in <tmp>/messages.
RECORDER = r"""
local function record(text)
  local f = assert(io.open(TMP .. "/messages", "a"))
  f:write(text, "\n")
  f:close()
end
function lcmd_boot(tmp) TMP = tmp end
function lcmd_init(config) record("lcmd_init") end
function lcmd_runmsg(msg) record(msg) end
function lcmd_errhandle(e) return "handled: " .. tostring(e) end
function lcmd_loop() record("lcmd_loop") error("loop broke", 0) end
function lcmd_unittest(...) print("unittest args: " .. table.concat({...}, "|")) end
"""


class DaemonLife(unittest.TestCase):
    def setUp(self):
        inst = Installation(self, prefix="vireo-e2e-life-")
        self.prog, self.tmp, self.data = inst.prog, inst.tmp, inst.data
        self.app, self.start, self.wait_for, self.cli = inst.app, inst.start, inst.wait_for, inst.cli

    def test_example_application_answers_the_client(self):
        self.app(read(EXAMPLE))
        self.start("-r", "131")
        self.wait_for(os.path.join(self.tmp, ".__scli"))

        out = self.cli("sys", "status")
        self.assertTrue(out.startswith("{\n\t"), out)  # indented by the client
        status = json.loads(out)
        self.assertEqual(status["result"], 0)
        self.assertEqual(status["ret_code"], 131)
        self.assertEqual(status["log_level"], "error")  # the start message without -d
        self.assertEqual(status["bundle_version"], "0.0.0.0")
        self.assertIn("memory_kb", status)
        self.assertIn("uptime", status)

        same = json.loads(self.cli('{"subtype":"sys","action":"status"}'))
        self.assertEqual(set(same), set(status))

        unknown = json.loads(self.cli("sys", "nope"))
        self.assertEqual(unknown, {"result": -1,
                                   "error": "unknown request: subtype sys, action nope"})

        listing = json.loads(self.cli("help"))["help"]
        for served in ("sys status:", "sys collect_memory:", "sys set_log:",
                       "__svr_oper set_ret_code:", "sys get_conf_master_sync:"):
            self.assertTrue(any(line.startswith(served) for line in listing), served)

        self.assertEqual(json.loads(self.cli("sys", "set_log", '{"level":"warn"}'))["log_level"],
                         "warn")
        self.assertEqual(json.loads(self.cli("sys", "status"))["log_level"], "warn")
        # An unknown level is refused, not reported as set.
        refused = json.loads(self.cli("sys", "set_log", '{"level":"verbose"}'))
        self.assertEqual(refused["result"], -1, refused)
        self.assertIn("unknown log level", refused["error"])
        self.assertEqual(json.loads(self.cli("sys", "status"))["log_level"], "warn")
        # A malformed request gets an error and the loop goes on.
        self.assertEqual(json.loads(self.cli("{not json"))["result"], -1)
        self.assertEqual(json.loads(self.cli("sys", "collect_memory"))["result"], 0)

    def test_temporary_directory_writable_by_others_is_logged(self):
        """Its lock file and request socket live there: an error line, seen at
        the level the application sets without -d."""
        self.app(read(EXAMPLE))
        line = r"\]\[error\]\[main\]: temporary directory %s is writable by others \(mode %s\)\n"
        for mode, logged in ((0o777, True), (0o1777, True), (0o755, False), (0o775, False)):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.tmp, mode)
                daemon = self.start()
                self.wait_for(os.path.join(self.tmp, ".__scli"))
                self.cli("sys", "status")  # the application is serving: start-up is over
                daemon.kill()
                daemon.wait()
                out = daemon.stdout.read().decode()
                pattern = line % (self.tmp, "%04o" % mode)
                if logged:
                    self.assertRegex(out, pattern)
                else:
                    self.assertNotIn("writable by others", out)
                os.unlink(os.path.join(self.tmp, ".__scli"))

    def test_set_ret_code_follows_lcmd_init_and_an_ending_loop_is_survived(self):
        self.app(RECORDER)
        daemon = self.start("-r", "131")
        messages = os.path.join(self.tmp, "messages")
        deadline = time.monotonic() + 10
        lines = []
        while time.monotonic() < deadline and "lcmd_loop" not in lines:
            time.sleep(0.05)
            if os.path.exists(messages):
                lines = read(messages).splitlines()
        self.assertEqual(lines, [
            "lcmd_init",
            '{"subtype":"__svr_oper", "action":"set_ret_code", "ret_code":131}',
            "lcmd_loop"])
        time.sleep(0.5)
        self.assertIsNone(daemon.poll(), "the process lives on after the loop ends")
        daemon.kill()
        out = daemon.stdout.read().decode()
        self.assertRegex(out, r"\]\[fatal\]\[app_lcmd_loop\]: pcall lcmd_loop failed "
                              r":handled: loop broke\n")
        self.assertRegex(out, r"\]\[fatal\]\[app_lcmd_loop\]: exit main loop\n")

    def test_console_on_a_pipe(self):
        self.app(read(EXAMPLE))
        daemon = self.start("-i", stdin=subprocess.PIPE)
        daemon.stdin.write(b"=1+1\n1+1\nx = 1\nfunction f()\nreturn x + 2\nend\n=f()\n"
                           b"error('bad')\nerror(setmetatable({}, {__tostring = function() "
                           b"return 'custom' end}))\nerror({})\n_PROMPT = 'lua$ '\nprint(1, nil)\n")
        daemon.stdin.close()
        # End of input leaves the console; the main loop then serves the socket.
        self.wait_for(os.path.join(self.tmp, ".__scli"))
        self.assertEqual(json.loads(self.cli("sys", "status"))["result"], 0)
        daemon.kill()
        out = daemon.stdout.read().decode()
        err = daemon.stderr.read().decode()
        self.assertEqual(out, ">2\n>2\n>>>>>>>3\n>>>>lua$ 1\tnil\nlua$ \n")
        self.assertIn("stdin:1: bad\nstack traceback:\n", err)
        self.assertIn("custom\n", err)
        self.assertIn("(error object is a table value)\nstack traceback:\n", err)

    def test_console_interrupt_and_unfinished_statement(self):
        self.app(read(EXAMPLE))
        daemon = self.start("-i", stdin=subprocess.PIPE)
        daemon.stdin.write(b"io.write('spinning\\n') io.stdout:flush() while true do end\n")
        daemon.stdin.flush()
        # SIGINT only once the statement runs; before, it would end the daemon.
        out = b""
        deadline = time.monotonic() + 20
        while b"spinning\n" not in out and time.monotonic() < deadline:
            if select.select([daemon.stdout], [], [], 0.1)[0]:
                chunk = os.read(daemon.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        self.assertIn(b"spinning\n", out)
        daemon.send_signal(signal.SIGINT)
        daemon.stdin.write(b"=5\nfor i = 1, 2 do\n")
        daemon.stdin.close()
        self.wait_for(os.path.join(self.tmp, ".__scli"))
        self.assertIsNone(daemon.poll())
        daemon.kill()
        out = (out + daemon.stdout.read()).decode()
        err = daemon.stderr.read().decode()
        self.assertIn("interrupted!", err)
        self.assertIn(">5\n", out)
        # End of input inside a statement reports its syntax error.
        self.assertIn("stdin:1: 'end' expected near <eof>\n", err)

    def test_ut_passes_every_argument(self):
        self.app(RECORDER)
        result = subprocess.run([os.path.join(self.prog, "ut"), "-d", "-m", "x", "a", "b"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn("unittest args: -d|-m|x|a|b\n", result.stdout.decode())
        # More arguments than a Lua stack holds at first: the call makes room.
        many = [str(i) for i in range(3000)]
        result = subprocess.run([os.path.join(self.prog, "ut"), *many], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn("unittest args: " + "|".join(many) + "\n", result.stdout.decode())

    def test_ut_without_an_engine_says_so(self):
        result = subprocess.run([os.path.join(self.prog, "ut"), "a"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn("ut: no application engine could be made from %s" % self.prog,
                      result.stdout.decode())

    def test_example_self_checks_through_ut(self):
        self.app(read(EXAMPLE))
        result = subprocess.run([os.path.join(self.prog, "ut"), "one"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=30)
        out = result.stdout.decode()
        self.assertNotIn("FAIL", out)
        self.assertIn("arguments: one\n", out)


if __name__ == "__main__":
    unittest.main()
