"""Installed layouts of vireo-dpi-inner for end-to-end tests.

An Installation is a private directory tree like the device's: a program
directory with the daemon and its personalities (symlinks to the build's
program) and the application, tmp/ (the daemon's -T) and data/ (its -D)
beside it. It starts the daemon, waits for its socket and runs CLI_client in
it; the tree and every process it started go away with the test.
"""
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = os.environ.get("VIREO_BIN_DIR", os.path.join(HERE, "..", "..", "build", "bin"))
SOURCE_DIR = os.environ.get("VIREO_SOURCE_DIR", os.path.join(HERE, "..", ".."))
DAEMON = os.path.realpath(os.path.join(BIN_DIR, "vireo-dpi-inner"))
PACK = os.path.join(BIN_DIR, "vireo-pack")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "app", "init.lua")

PERSONALITIES = ("vireo-dpi-inner", "CLI_client", "ut")


def read(path):
    with open(path) as f:
        return f.read()


class Installation:
    """One tree under /tmp: <root>/<prog>/ (programs, application), tmp/, data/."""

    def __init__(self, test, prefix="vireo-e2e-", prog="bin", personalities=PERSONALITIES):
        self.test = test
        self.root = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.prog = os.path.join(self.root, prog)
        self.tmp = os.path.join(self.root, "tmp")
        self.data = os.path.join(self.root, "data")
        for d in (self.prog, self.tmp, self.data):
            os.mkdir(d)
        self.link(self.prog, *personalities)

    def link(self, where, *names):
        """The daemon under each of `names` in directory `where`."""
        for name in names:
            os.symlink(DAEMON, os.path.join(where, name))

    def app(self, source, where=None):
        """Writes the application init.lua (into the program directory)."""
        with open(os.path.join(where or self.prog, "init.lua"), "w") as f:
            f.write(source)

    def example_app(self):
        shutil.copy(EXAMPLE, os.path.join(self.prog, "init.lua"))

    def start(self, *options, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE, env=None):
        """The daemon with `options` and this tree's -T and -D; killed, its pipes
        closed and its status collected when the test ends."""
        daemon = subprocess.Popen(
            [os.path.join(self.prog, "vireo-dpi-inner"), *options, "-T", self.tmp, "-D", self.data],
            stdin=stdin, stdout=stdout, stderr=stderr, env=env)
        self.test.addCleanup(daemon.wait)
        for stream in (daemon.stderr, daemon.stdout):
            if stream is not None:
                self.test.addCleanup(stream.close)
        self.test.addCleanup(daemon.kill)
        return daemon

    def wait_for(self, path, seconds=20):
        """Waits until `path` exists; fails the test after `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not os.path.exists(path):
            time.sleep(0.05)
        self.test.assertTrue(os.path.exists(path), path)

    def socket_path(self):
        return os.path.join(self.tmp, ".__scli")

    def wait_for_socket(self, seconds=20):
        """Waits until the application's main loop serves its socket."""
        self.wait_for(self.socket_path(), seconds)

    def cli(self, *operands, timeout=30):
        """CLI_client's output (standard output and error) for `operands`."""
        result = subprocess.run([os.path.join(self.prog, "CLI_client"), "-T", self.tmp, *operands],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        self.test.assertEqual(result.returncode, 0)
        return result.stdout.decode()
