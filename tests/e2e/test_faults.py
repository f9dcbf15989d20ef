"""Fault injection end to end: real processes under the test supervisor
(dpi-watchdog-fast) in private mount and PID namespaces (wd_harness).

- the real daemon killed with SIGKILL again and again is relaunched every
  time, with -r 9, gets its single-instance lock back and serves again;
- a corrupt script bundle installed by an upgrade makes the daemon fail its
  start, and the next start runs the installed application;
- the supervisor killed while unpacking an upgrade leaves every file of the
  data directory whole (old or new) and the marker consistent with them;
- a full data directory (a small tmpfs) during an upgrade leaves the installed
  bundle and files intact and records nothing;
- a main loop that hangs is caught by the daemon's health check (its test
  build probes every second) and the daemon is restarted with -r 128;
- a flood of 1000 concurrent CLI_client requests is answered, every one, by
  the daemon running the example application, which lives on.
"""
import io
import json
import os
import random
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest

import test_watchdog_daemon as wdd
from wd_harness import BIN_DIR, BUILD_DIR, STANDIN, Installation, NamespaceTest, wait_for

FAST_DAEMON = os.path.join(BUILD_DIR, "test-bin", "vireo-dpi-inner-fast")


class DaemonFaults(wdd.DaemonTest):
    """The real daemon running the example application (behind the shim of
    the supervisor's daemon tests) under the test supervisor."""

    def running_daemon(self, inst, starts):
        """The one daemon process once `starts` starts are recorded and it
        answers sys status; with that status."""
        self.starts(inst, starts)
        status = self.status(inst)
        pids = wait_for(lambda: len(inst.pids(wdd.NAME)) == 1 and inst.pids(wdd.NAME), 10,
                        "a single daemon")
        return pids[0], status

    def test_sigkill_twenty_times(self):
        inst = self.install(["serve"])
        inst.start()
        pid, status = self.running_daemon(inst, 1)
        self.assertEqual(status["ret_code"], 0)
        for kill in range(1, 21):
            os.kill(pid, signal.SIGKILL)
            new_pid, status = self.running_daemon(inst, kill + 1)
            # Relaunched with the kill's status, past its lock, and serving.
            self.assertNotEqual(new_pid, pid, "kill %d" % kill)
            self.assertEqual(status["ret_code"], 9, "kill %d" % kill)
            pid = new_pid
        self.assertEqual(self.starts(inst, 21), [wdd.NAME] + [wdd.NAME + " -r 9"] * 20)
        self.assertEqual(inst.run_file().count(wdd.NAME + " killed by signal(9)\n"), 20)
        self.assertEqual(inst.output().count("Will restart normal prog after 10 secs\n"), 20)

    def test_corrupt_bundle_after_upgrade_falls_back(self):
        inst = self.install(["exit 131", "serve"])
        # The staged bundle: a real one with a byte of its ciphertext changed.
        source = os.path.join(inst.root, "app.lua")
        inst.write(source, "function lcmd_boot() end\n")
        bundle = os.path.join(inst.root, "init.bin")
        subprocess.run([os.path.join(BIN_DIR, "vireo-pack"), source, bundle], check=True,
                       capture_output=True)
        with open(bundle, "rb") as packed:
            corrupt = bytearray(packed.read())
        corrupt[-1] ^= 0xFF
        inst.write(os.path.join(inst.uci, "ttupgrade.tgz"), bytes(corrupt), "wb")
        inst.start()
        # The first start asks for the bundle upgrade (131); the next one
        # reads the installed bundle, cannot decode it and fails (129, after
        # the start-failure pause, recording nothing); the marker goes and the
        # installed application serves.
        pid, status = self.running_daemon(inst, 2)
        self.assertEqual(self.starts(inst, 2), [wdd.NAME, wdd.NAME + " -r 129"])
        self.assertEqual(status["ret_code"], 129)
        run = inst.run_file()
        self.assertIn(wdd.NAME + " exited normally with code(131)\n", run)
        self.assertIn(wdd.NAME + " exited normally with code(129)\n", run)
        self.assertIn("failed boot, then clean bootchk, and try again\n", inst.output())
        self.assertFalse(os.path.exists(os.path.join(inst.data, ".bootchk")))
        with open(os.path.join(inst.data, "init.bin"), "rb") as installed:
            self.assertEqual(installed.read(), bytes(corrupt), "installed as staged, unused")


class HungApplication(wdd.DaemonTest):
    """The daemon's test build (health check every second, a second per
    probe) under the test supervisor: a main loop that stops serving is
    detected by the health check, the daemon ends with 128 and is restarted
    with -r 128. The alive file stays fresh meanwhile, so the supervisor's
    own liveness check does not step in."""

    def test_hung_loop_is_detected_and_restarted(self):
        if not os.path.exists(FAST_DAEMON):
            self.skipTest("test build of the daemon missing: " + FAST_DAEMON)
        inst = Installation(self)
        inst.config('{"__watch":{"processes":[{"base":"%s","excheck":true}]}}' % wdd.NAME)
        self.lay_out(inst.bin, with_daemon=False)
        os.symlink(FAST_DAEMON, os.path.join(inst.bin, wdd.NAME))
        inst.write(os.path.join(inst.uci, "daemon.plan"), "hang\nserve\n")
        inst.start()
        alive = " -A /tmp/.uci//%s.alive" % wdd.NAME
        self.assertEqual(self.starts(inst, 2), [wdd.NAME + alive, wdd.NAME + " -r 128" + alive])
        self.assertEqual(self.status(inst)["ret_code"], 128)
        run = inst.run_file()
        self.assertIn(wdd.NAME + " exited normally with code(128)\n", run)
        self.assertNotIn("is not alive", run)


class ClientFlood(unittest.TestCase):
    """1000 CLI_client processes at once against the daemon running the
    example application: every one gets its answer and the daemon lives on."""

    CLIENTS = 1000

    def setUp(self):
        if not os.path.exists(wdd.EXAMPLE):
            self.skipTest("example application not built")
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="vireo-e2e-flood-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.prog = os.path.join(self.dir, "bin")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.prog, self.tmp, os.path.join(self.dir, "data")):
            os.mkdir(d)
        for name in ("vireo-dpi-inner", "CLI_client"):
            os.symlink(wdd.DAEMON, os.path.join(self.prog, name))
        shutil.copy(wdd.EXAMPLE, os.path.join(self.prog, "init.lua"))

    def client(self, *operands):
        return subprocess.Popen([os.path.join(self.prog, "CLI_client"), "-T", self.tmp, *operands],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def test_thousand_concurrent_clients(self):
        daemon = subprocess.Popen([os.path.join(self.prog, "vireo-dpi-inner"), "-r", "7", "-T",
                                   self.tmp, "-D", os.path.join(self.dir, "data")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)
        wait_for(lambda: os.path.exists(os.path.join(self.tmp, ".__scli")), 20, "the socket")
        # Mixed requests, all started before any is read.
        requests = [("sys", "status"), ("sys", "collect_memory"), ("help",), ("sys", "nope"),
                    ('{"subtype":"sys","action":"status"}',)]
        clients = [(requests[i % len(requests)], self.client(*requests[i % len(requests)]))
                   for i in range(self.CLIENTS)]
        failures = []
        for operands, client in clients:
            out, _ = client.communicate(timeout=600)
            try:
                answer = json.loads(out)
            except ValueError:
                answer = None
            expected = -1 if operands == ("sys", "nope") else 0
            if client.returncode != 0 or not isinstance(answer, dict) or \
                    answer.get("result") != expected:
                failures.append((operands, client.returncode, out[:200]))
        self.assertEqual(failures[:5], [], "%d of %d clients failed" % (len(failures),
                                                                      self.CLIENTS))
        self.assertIsNone(daemon.poll(), "the daemon is gone")
        status = json.loads(self.client("sys", "status").communicate(timeout=60)[0])
        self.assertEqual(status["ret_code"], 7)


def make_archive(path, files):
    with tarfile.open(path, "w:gz", compresslevel=1) as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            archive.addfile(info, io.BytesIO(data))


def remove_if_there(*paths):
    for path in paths:
        if os.path.exists(path):
            os.unlink(path)


class UpgradeFaults(NamespaceTest):
    def files(self, rng, count, size):
        """Contents of the upgradable files (random, so that gzip has work)."""
        names = ["prog", "init.bin"] + ["part%d.dat" % i for i in range(count - 2)]
        return {name: rng.randbytes(size) for name in names}

    def install(self, inst, files):
        for name, data in files.items():
            inst.write(os.path.join(inst.data, name), data, "wb")

    def marker(self, inst):
        path = os.path.join(inst.data, ".bootchk")
        if not os.path.exists(path):
            return {}
        with open(path) as text:
            marker = json.load(text)  # never a torn marker
        self.assertIsInstance(marker, dict)
        return marker

    def check_consistent(self, inst, old, new, attempt):
        """Every file whole, old or new (or missing after a kill mid-move);
        plugindata only when all are new."""
        state = {}
        for name in old:
            try:
                with open(os.path.join(inst.data, name), "rb") as current:
                    data = current.read()
            except FileNotFoundError:
                # A kill between setting an old file aside and moving the new
                # one in (as in test_watchdog's kill test): missing, not torn.
                state[name] = "missing"
                continue
            self.assertIn(data, (old[name], new[name]), "attempt %d: torn %s" % (attempt, name))
            state[name] = "new" if data == new[name] else "old"
        marker = self.marker(inst)
        if marker.get("plugindata") == 1:
            self.assertEqual(set(state.values()), {"new"}, "attempt %d" % attempt)
        return state, marker

    def test_supervisor_killed_mid_unpack(self):
        rng = random.Random(4321)
        old, new = self.files(rng, 6, 2 << 20), self.files(rng, 6, 2 << 20)
        with open(STANDIN, "rb") as standin:  # the upgraded program runs at the end
            new["prog"] = standin.read()
        inst = Installation(self)
        inst.programs(("prog", False))
        package = os.path.join(inst.root, "package.tgz")
        make_archive(package, new)
        outcomes = {}
        for attempt in range(10):
            self.install(inst, old)
            remove_if_there(os.path.join(inst.uci, "prog.argv"),
                            os.path.join(inst.uci, "dpi-watchdog.run"),
                            os.path.join(inst.data, ".bootchk"))
            shutil.copy(package, os.path.join(inst.uci, "ttupgrade.tgz"))
            inst.standin("prog", ["exit 130", "wait"])
            inst.start()
            inst.wait_launches("prog", 1)
            time.sleep(rng.uniform(0, 0.3))
            inst.stop()
            state, marker = self.check_consistent(inst, old, new, attempt)
            if marker.get("plugindata") == 1:
                outcome = "done"
            else:
                outcome = "%d of %d moved" % (list(state.values()).count("new"), len(state))
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print("data directory after the kills: %s" % outcomes)
        # The next upgrade clears whatever an interrupted one left behind.
        self.install(inst, old)
        remove_if_there(os.path.join(inst.uci, "prog.argv"), os.path.join(inst.data, ".bootchk"))
        shutil.copy(package, os.path.join(inst.uci, "ttupgrade.tgz"))
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 2, timeout=40)[1],
                         "../data//prog -r 130 -T /tmp/.uci/ -D ../data/ -O corvina_ZTR00K-B")
        state, marker = self.check_consistent(inst, old, new, -1)
        self.assertEqual(set(state.values()), {"new"})
        self.assertEqual(marker, {"version": "2.3.4.5", "plugindata": 1})
        self.assertEqual([n for n in os.listdir(inst.data) if n.startswith(".ttupgrade")], [])

    def test_full_data_directory(self):
        """The data directory is a 3 MiB tmpfs holding 1 MiB; the upgrade
        needs 4 MiB. The installed files stay and nothing is recorded."""
        rng = random.Random(99)
        for code in (131, 130):
            with self.subTest(code=code):
                inst = Installation(self)
                os.mkdir(inst.data)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "vireo-full", inst.data],
                               check=True)
                self.addCleanup(subprocess.run, ["umount", "-l", inst.data])
                installed = {"init.bin": rng.randbytes(1 << 20)}
                self.install(inst, installed)
                staged = os.path.join(inst.uci, "ttupgrade.tgz")
                if code == 131:
                    inst.write(staged, rng.randbytes(4 << 20), "wb")
                else:
                    make_archive(staged, {"init.bin": rng.randbytes(2 << 20),
                                          "prog": rng.randbytes(2 << 20)})
                inst.programs(("prog", False))
                inst.standin("prog", ["exit %d" % code, "wait"])
                inst.start()
                self.assertEqual(inst.wait_launches("prog", 2)[1], "prog -r %d" % code)
                with open(os.path.join(inst.data, "init.bin"), "rb") as current:
                    self.assertTrue(current.read() == installed["init.bin"], "init.bin changed")
                self.assertEqual(sorted(os.listdir(inst.data)),
                                 sorted(["init.bin"] + ([".bootchk"] if self.marker(inst) else [])))
                marker = self.marker(inst)
                self.assertNotIn("luadata", marker)
                self.assertNotIn("plugindata", marker)
                self.assertFalse(os.path.exists(staged))


if __name__ == "__main__":
    unittest.main()
