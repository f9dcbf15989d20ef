"""The CLI_client personality and the daemon's entry, as real processes."""
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("VIREO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
DAEMON = os.path.join(BIN, "vireo-dpi-inner")
CLI = os.path.join(BIN, "CLI_client")

USAGE = (
    "usage is following:\n\n"
    "1. ./CLI_client '{}'\n"
    "    all is in one json\n"
    "2. ./CLI_client help [subtype action]\n"
    "    help usage\n"
    "       only help, means all brief help\n"
    "       help and subtype, means subtype help\n"
    "       help and subtype and action, means action help for such subtype\n"
    "3. ./CLI_client subtype[:type] action ['{}']\n"
    "   args will be expanded to '{type = type, subtype = subtype, action = action, ...}'\n"
    "   last parameter can be empty if action need not any parameter\n"
)


def run(args, timeout=30):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)


class CliAndEntry(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="vireo-e2e-cli-"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_usage_without_operands(self):
        result = run([CLI])
        self.assertEqual(result.returncode, 0)
        # The fixed text, then the options it leaves out.
        out = result.stdout.decode()
        self.assertTrue(out.startswith(USAGE + "\noptions (before the operands):\n"), out)
        self.assertIn("   -T dir ", out)

    def test_nothing_listening(self):
        result = run([CLI, "-T", self.dir, "sys", "status"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(
            result.stdout.decode(),
            "Failed to connect path %s/.__scli, err is No such file or directory\n" % self.dir)

    def test_request_and_indented_reply(self):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(os.path.join(self.dir, ".__scli"))
        server.listen(1)
        received = []

        def serve():
            conn, _ = server.accept()
            with conn:
                data = b""
                while len(data) < 4 or len(data) < 4 + struct.unpack("=I", data[:4])[0]:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                received.append(data)
                reply = b'{"result":0,"list":["a"]}'
                conn.sendall(struct.pack("=I", len(reply)) + reply)

        thread = threading.Thread(target=serve)
        thread.start()
        result = run([CLI, "-T", self.dir, "sys", "status"])
        thread.join()
        server.close()
        text = b'{"action":"status", "subtype":"sys"}'
        self.assertEqual(received, [struct.pack("=I", len(text)) + text])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), '{\n\t"result":\t0,\n\t"list":\t["a"]\n}\n')

    def test_second_daemon_exits_129_and_leaves_the_lock_alone(self):
        lock = os.path.join(self.dir, "app_b01_run.pid")
        first = subprocess.Popen([DAEMON, "-d", "-T", self.dir, "-D", self.dir],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        deadline = time.monotonic() + 10
        content = b""
        while time.monotonic() < deadline:
            if os.path.exists(lock):
                with open(lock, "rb") as f:
                    content = f.read()
                if content == str(first.pid).encode():
                    break
            time.sleep(0.05)
        self.assertEqual(content, str(first.pid).encode())
        self.assertIsNone(first.poll(), "the first daemon must still hold the lock")

        second = run([DAEMON, "-d", "-T", self.dir, "-D", self.dir])
        out = second.stdout.decode()
        self.assertEqual(second.returncode, 129, out)
        self.assertIn("already in use for %s\n" % lock, out)
        self.assertRegex(out, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[error\]\[main_run_set\]: "
                              r"already running\n")
        with open(lock, "rb") as f:
            self.assertEqual(f.read(), str(first.pid).encode())

        # Without -d the level is still "fatal": only lock_file's own line.
        quiet = run([DAEMON, "-T", self.dir, "-D", self.dir])
        self.assertEqual(quiet.returncode, 129)
        self.assertEqual(quiet.stdout.decode(), "already in use for %s\n" % lock)

    def test_debug_start_logs_the_chosen_directories(self):
        tmp = os.path.join(self.dir, "tmp")
        data = os.path.join(self.dir, "data")
        os.mkdir(tmp)
        os.mkdir(data)
        with open(os.path.join(data, ".bootchk"), "w") as f:
            f.write('{"LuaData":true, "sigdata":2}')
        # -T and -D relative to the caller's directory, like the supervisor's.
        daemon = subprocess.Popen([DAEMON, "-d", "-T", "tmp", "-D", "data"], cwd=self.dir,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.stdout.close)
        self.addCleanup(daemon.kill)
        # The log is line-buffered: both lines arrive while the daemon is still
        # running (a failing start pauses 10 s before it exits and flushes).
        text = b""
        deadline = time.monotonic() + 5
        while text.count(b"\n") < 2 and time.monotonic() < deadline:
            ready, _, _ = select.select([daemon.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(daemon.stdout.fileno(), 4096)
                if not chunk:
                    break
                text += chunk
        lines = text.decode().splitlines(keepends=True)
        self.assertGreaterEqual(len(lines), 2, text)
        first, second = lines[0], lines[1]
        program_dir = os.path.realpath(BIN)
        self.assertRegex(first, r"^\[[-0-9: ]{19}\]\[info\]\[lcmd_init_all\]: ")
        self.assertTrue(first.endswith(": sigpath %s, luapath %s\n" % (program_dir, data)), first)
        self.assertTrue(second.endswith("[info][lcmd_init_all]: tmppath %s, datapath %s\n"
                                        % (tmp, data)), second)

    def test_daemon_refuses_to_start_without_a_temporary_directory(self):
        if os.path.exists("/tmp/.uci"):
            self.skipTest("/tmp/.uci exists on this machine; the default would apply")
        result = run([DAEMON, "-T", os.path.join(self.dir, "missing")])
        self.assertEqual(result.returncode, 129)
        self.assertIn("no temporary directory", result.stdout.decode())

    def test_program_directory_deeper_than_path_max_refuses_to_start(self):
        # Built with relative steps: the full name is too long for any call.
        home = os.getcwd()
        self.addCleanup(os.chdir, home)
        os.chdir(self.dir)
        for _ in range(24):
            os.mkdir("d" * 200)
            os.chdir("d" * 200)
        for name in ("vireo-dpi-inner", "ut", "CLI_client"):
            os.symlink(os.path.realpath(DAEMON), name)
        fatal = (r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[fatal\]\[main\]: cannot determine "
                 r"the program directory: its name is longer than 4095 bytes\n$")
        # The daemon with -d would log "luapath" before any look-up; nothing
        # but the fatal line may appear, in any personality.
        for args in (["./vireo-dpi-inner", "-d", "-T", self.dir, "-D", self.dir],
                     ["./ut", "-d", "some_test.lua"],
                     ["./CLI_client", "-d", "-T", self.dir, "sys", "status"]):
            result = run(args)
            out = result.stdout.decode()
            self.assertEqual(result.returncode, 129, (args[0], out))
            self.assertRegex(out, fatal, args[0])
        os.chdir(home)


if __name__ == "__main__":
    unittest.main()
