"""Runs dpi-watchdog in private mount and PID namespaces for end-to-end tests.

Each Installation is a directory tree like the device's: bin/ (supervisor,
programs, "config"), data/ beside it, and uci/, which the namespace mounts at
the supervisor's fixed "/tmp/.uci/". The supervisor is the test build with
short waits (restart delays of 0.1 s per second, liveness check every 1 s).
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = os.environ.get("VIREO_BIN_DIR", os.path.join(HERE, "..", "..", "build", "bin"))
BUILD_DIR = os.path.dirname(os.path.abspath(BIN_DIR))
FAST_WATCHDOG = os.path.join(BUILD_DIR, "test-bin", "dpi-watchdog-fast")
STANDIN = os.path.join(HERE, "wd_standin.sh")
NSRUN = os.path.join(HERE, "wd_nsrun.sh")
UNSHARE = ["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
           "--kill-child"]
# What the programs in the namespace reach under /tmp, if anything: the
# build, the sources and the programs (wd_nsrun.sh binds back only these).
NS_KEEP = ":".join(sorted({resolve(p) for p in (BUILD_DIR, os.path.join(HERE, "..", ".."), BIN_DIR)
                           for resolve in (os.path.abspath, os.path.realpath)}))


def namespace_skip_reason():
    if os.geteuid() != 0:
        return "needs root for private mount and PID namespaces"
    try:
        subprocess.run(UNSHARE + ["true"], check=True, capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as error:
        return "unshare -m -p does not work here: %s" % error
    if not os.path.exists(FAST_WATCHDOG):
        return "test supervisor not built: " + FAST_WATCHDOG
    return None


def wait_for(predicate, timeout=20.0, what="condition"):
    """Polls until predicate() is truthy; fails the test after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def descendants(root_pid):
    """Host pids of every process below root_pid, with their names."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if fields[0] == "Z":
            continue
        parents[int(entry)] = (int(fields[1]), name)
    found, frontier = [], [root_pid]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, name) in parents.items():
            if ppid == parent:
                found.append((pid, name))
                frontier.append(pid)
    return found


class Installation:
    def __init__(self, test):
        work = os.path.join(BUILD_DIR, "e2e-work")
        os.makedirs(work, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="watchdog-", dir=work)
        test.addCleanup(self.cleanup)
        self.bin = os.path.join(self.root, "bin")
        self.data = os.path.join(self.root, "data")
        self.uci = os.path.join(self.root, "uci")
        os.mkdir(self.bin)
        os.mkdir(self.uci)
        # As the supervisor makes it, whatever the umask: staged upgrades are
        # taken only from a directory that group and others cannot write.
        os.chmod(self.uci, 0o755)
        self.watchdog = os.path.join(self.bin, "dpi-watchdog")
        shutil.copy(FAST_WATCHDOG, self.watchdog)
        self.process = None
        self.output_path = os.path.join(self.root, "stdout")

    # -- setting up -----------------------------------------------------
    def config(self, text):
        self.write(os.path.join(self.bin, "config"), text)

    def programs(self, *entries):
        """entries: (name, excheck) pairs written as the "__watch" section."""
        items = []
        for name, excheck in entries:
            item = '{"base":"%s"' % name
            if excheck:
                item += ',"excheck":true'
            items.append(item + "}")
        self.config('{"__watch":{"processes":[%s]}}' % ",".join(items))

    def standin(self, name, plan, where=None):
        """Installs the stand-in program `name` with its plan of actions."""
        target = os.path.join(where or self.bin, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(STANDIN, target)
        self.write(os.path.join(self.uci, name + ".plan"), "\n".join(plan) + "\n")

    def write(self, path, text, mode="w"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as out:
            out.write(text)

    # -- running --------------------------------------------------------
    def start(self, *args, program=None, linger=0.5):
        out = open(self.output_path, "ab")
        command = UNSHARE + ["/bin/sh", NSRUN, self.uci, str(linger),
                             program or self.watchdog] + list(args)
        self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, VIREO_NS_KEEP=NS_KEEP))
        out.close()
        return self.process

    def run_second(self, *args, program=None):
        """Another supervisor in its own namespaces, same /tmp/.uci; waits."""
        command = UNSHARE + ["/bin/sh", NSRUN, self.uci, "0", program or self.watchdog] + list(args)
        return subprocess.run(command, capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, VIREO_NS_KEEP=NS_KEEP))

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def pids(self, name):
        if self.process is None:
            return []
        return [pid for pid, comm in descendants(self.process.pid) if comm == name]

    def kill(self, name, sig=signal.SIGKILL):
        pids = wait_for(lambda: self.pids(name), what="process " + name)
        for pid in pids:
            os.kill(pid, sig)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()  # unshare --kill-child takes the namespace down
            self.process.wait(timeout=30)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    # -- observing ------------------------------------------------------
    def read(self, path, default=""):
        try:
            with open(path, errors="replace") as source:
                return source.read()
        except OSError:
            return default

    def output(self):
        return self.read(self.output_path)

    def run_file(self):
        return self.read(os.path.join(self.uci, "dpi-watchdog.run"))

    def launches(self, name):
        """The command lines of every launch of a stand-in, in order."""
        return self.read(os.path.join(self.uci, name + ".argv")).splitlines()

    def launch_times(self, name):
        """The wall-clock time of every launch of a stand-in, in order."""
        return [float(t) for t in self.read(os.path.join(self.uci, name + ".times")).split()]

    def wait_launches(self, name, count, timeout=20.0):
        return wait_for(lambda: len(self.launches(name)) >= count and self.launches(name),
                        timeout, "%d launches of %s" % (count, name))

    def wait_output(self, text, timeout=20.0):
        return wait_for(lambda: text in self.output(), timeout, repr(text))


class NamespaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = namespace_skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
