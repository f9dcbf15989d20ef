"""What a new user meets first: help and version texts, and failures that
name their cause beside the fixed lines (a missing entry point or
application, a -T that names nothing, a wrong access code, an error in the
main loop without a handler)."""
import os
import re
import subprocess
import time
import unittest

from daemon_harness import Installation, SOURCE_DIR

MINIMAL = """
function lcmd_boot() end
function lcmd_init() end
function lcmd_runmsg() end
function lcmd_unittest() print("ran") os.exit(0) end
"""


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


class HelpAndVersion(unittest.TestCase):
    def test_daemon_help_and_version_start_nothing(self):
        inst = Installation(self)
        daemon = os.path.join(inst.prog, "vireo-dpi-inner")
        version = run([daemon, "--version"])
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^vireo-dpi-inner \d+\.\d+\.\d+\.\d+\n$")
        usage = run([daemon, "--help", "-T", inst.tmp])
        self.assertEqual(usage.returncode, 0)
        for option in ("-T dir", "-D dir", "-A file", "-O code", "-d ", "-i "):
            self.assertIn(option, usage.stdout)
        self.assertEqual(os.listdir(inst.tmp), [], "no lock, no socket")

    def test_client_help_shows_the_options_and_sends_nothing(self):
        inst = Installation(self)
        cli = os.path.join(inst.prog, "CLI_client")
        plain = run([cli])
        self.assertTrue(plain.stdout.startswith("usage is following:\n\n1. ./CLI_client '{}'\n"))
        for args in (["-h"], ["--help"]):
            result = run([cli] + args)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout, plain.stdout, args)
            self.assertNotIn("Failed to connect", result.stdout)
        self.assertIn("-T dir", plain.stdout)
        self.assertIn("180 seconds", plain.stdout)


class NamedCauses(unittest.TestCase):
    def test_wrong_access_code_is_said_on_stderr(self):
        inst = Installation(self)
        for name, extra in (("vireo-dpi-inner", []), ("CLI_client", ["sys", "status"]),
                            ("ut", [])):
            with self.subTest(name):
                result = run([os.path.join(inst.prog, name), "-O", "guess", "-T", inst.tmp] + extra)
                self.assertEqual(result.returncode, 129)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "access code rejected\n")

    def test_client_with_a_missing_directory_says_so(self):
        inst = Installation(self)
        missing = os.path.join(inst.root, "nowhere")
        result = run([os.path.join(inst.prog, "CLI_client"), "-T", missing, "sys", "status"])
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stderr, "^-T %s: no such directory; using " % re.escape(missing))

    def test_daemon_names_the_missing_temporary_directory(self):
        if os.path.exists("/tmp/.uci"):
            self.skipTest("/tmp/.uci exists on this machine; the default would apply")
        inst = Installation(self)
        missing = os.path.join(inst.root, "nowhere")
        result = run([os.path.join(inst.prog, "vireo-dpi-inner"), "-T", missing])
        self.assertEqual(result.returncode, 129)
        self.assertIn("no temporary directory: -T %s does not exist, nor does /tmp/.uci/"
                      % missing, result.stdout)

    def test_missing_entry_points_and_files_are_named(self):
        inst = Installation(self)
        ut = os.path.join(inst.prog, "ut")
        none = run([ut])
        self.assertIn("[fatal][lcmd_load_file]: no application: neither %s/init.bin nor "
                      "%s/init.lua exists" % (inst.prog, inst.prog), none.stdout)
        for missing in ("lcmd_init", "lcmd_runmsg"):
            with self.subTest(missing):
                inst.app(MINIMAL.replace("function %s()" % missing, "function other_%s()" % missing))
                result = run([ut])
                self.assertIn("[fatal][create_engine]: the application in %s defines no function %s"
                              % (inst.prog, missing), result.stdout)
                self.assertNotIn("ran", result.stdout)
        inst.app(MINIMAL)
        self.assertIn("ran", run([ut]).stdout)

    def test_daemon_start_failure_keeps_its_line_and_names_the_cause(self):
        inst = Installation(self)
        inst.app(MINIMAL.replace("function lcmd_runmsg", "function no_runmsg"))
        daemon = inst.start()
        out, _ = daemon.communicate(timeout=60)  # after the 10-second pause
        self.assertEqual(daemon.returncode, 129)
        text = out.decode()
        self.assertIn("[fatal][create_engine]: the application in %s defines no function "
                      "lcmd_runmsg\n" % inst.prog, text)
        self.assertIn("[fatal][app_lcmd_init]: failed init lua state\n", text)

    def test_loop_error_without_handler_keeps_its_message(self):
        inst = Installation(self)
        inst.app(MINIMAL + 'function lcmd_loop() error("the loop broke here") end\n')
        daemon = inst.start()
        deadline = time.monotonic() + 20
        seen = b""
        while time.monotonic() < deadline and b"lcmd_loop failed" not in seen:
            seen += os.read(daemon.stdout.fileno(), 4096)
        self.assertRegex(seen.decode(), r"\[fatal\]\[app_lcmd_loop\]: pcall lcmd_loop failed "
                         r":\[string \"init.lua\"\]:\d+: the loop broke here\n")
        self.assertNotIn(b"error in error handling", seen)


if __name__ == "__main__":
    unittest.main()
