"""dpi-watchdog end to end with stand-in programs (shell scripts that record
their command line and exit, crash or refresh their alive file on cue)."""
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from wd_harness import HERE, Installation, NamespaceTest, wait_for

UPGRADED = "-T /tmp/.uci/ -D ../data/ -O corvina_ZTR00K-B"


def remove_if_there(path):
    if os.path.exists(path):
        os.unlink(path)


class StartUp(NamespaceTest):
    def test_first_start_and_run_file(self):
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["wait"])
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 1), ["prog "])
        self.assertEqual(inst.run_file(), inst.bin + "\n")
        self.assertTrue(os.path.isdir(inst.data), "../data/ is made")

    def test_any_argument_passes_debug(self):
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["wait"])
        inst.start("whatever")
        self.assertEqual(inst.wait_launches("prog", 1), ["prog -d"])

    def test_second_supervisor_refused(self):
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["wait"])
        inst.start()
        inst.wait_launches("prog", 1)
        second = inst.run_second()
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stdout, "already in use for /tmp/.uci/dpi-watchdog.run\n"
                         "process(%s) already run\n" % inst.watchdog)
        self.assertIsNone(inst.process.poll(), "the first supervisor goes on")
        self.assertEqual(inst.run_file(), inst.bin + "\n")

    def test_bad_config(self):
        # The refusal ends with its fixed line; the lines before it name the
        # file and what is wrong in it.
        cases = {
            "missing base": ('{"__watch":{"processes":[{"excheck":true}]}}',
                             ['"processes"[0] has no string member "base"']),
            "empty file": ("", ["empty"]),
            "missing file": (None, ["No such file or directory"]),
            "not JSON": ('{"__watch":', ["not valid JSON (stops at byte 11)"]),
            "name too long": ('{"__watch":{"processes":[{"base":"%s"}]}}' % ("n" * 247),
                              ['"processes"[0]: base "nnn', "too long for a launch argument"]),
            "misspelt base": ('{"__watch":{"processes":[{"bsae":"prog"}]}}',
                              ['unknown member "bsae" in "processes"[0] (known: base, excheck)',
                               '"processes"[0] has no string member "base"']),
        }
        for name, (text, causes) in cases.items():
            with self.subTest(name):
                inst = Installation(self)
                if text is not None:
                    inst.config(text)
                result = inst.run_second()
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.endswith("\nfailed to init daemon\n"), result.stdout)
                for line in result.stdout.splitlines()[:-1]:
                    self.assertTrue(line.startswith("config %s/config: " % inst.bin), line)
                for cause in causes:
                    self.assertIn(cause, result.stdout)
                self.assertFalse(os.path.exists(os.path.join(inst.uci, "dpi-watchdog.run")))

    def test_misspelt_member_is_named_and_the_default_runs(self):
        cases = (('{"__watch":{"process":[{"base":"prog"}]}}',
                  'unknown member "process" in "__watch" (known: processes), ignored\n'),
                 ('{"__wacth":{"processes":[{"base":"prog"}]}}',
                  'no "__watch" member ("__wacth" is not it): running vireo-dpi-inner alone\n'))
        for config, finding in cases:
            with self.subTest(config):
                inst = Installation(self)
                inst.config(config)
                inst.standin("vireo-dpi-inner", ["wait"])
                inst.start()
                inst.wait_launches("vireo-dpi-inner", 1)
                inst.wait_output("running vireo-dpi-inner alone")
                self.assertIn("config %s/config: %s" % (inst.bin, finding), inst.output())
                inst.stop()

    def test_plain_default_config_says_nothing(self):
        inst = Installation(self)
        inst.config('{"app_settings": {"x": 1}}')
        inst.standin("vireo-dpi-inner", ["wait"])
        inst.start()
        inst.wait_launches("vireo-dpi-inner", 1)
        self.assertNotIn("config ", inst.output())

    def test_help_and_version_start_and_stop_nothing(self):
        # A daemon of the supervisor's set already runs: --help must not be
        # taken for "any argument means -d" and start (or kill) anything.
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["wait"])
        inst.start()
        inst.wait_launches("prog", 1)
        for arg, expected in (("--version", "dpi-watchdog 2."), ("--help", "usage: dpi-watchdog"),
                              ("-h", "usage: dpi-watchdog")):
            with self.subTest(arg):
                result = inst.run_second(arg)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(expected), result.stdout)
                self.assertNotIn("already run", result.stdout)
        time.sleep(0.5)
        self.assertEqual(len(inst.launches("prog")), 1, "nothing relaunched")
        self.assertEqual(inst.pids("prog") != [], True, "nothing killed")


class RestartPolicy(NamespaceTest):
    def test_exit_codes_relaunch_one(self):
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["exit 128", "exit 0", "exit 181", "wait"])
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 4),
                         ["prog ", "prog -r 128", "prog ", "prog -r 181"])
        self.assertEqual(inst.output().count("Will restart normal prog after 10 secs\n"), 3)
        records = inst.run_file().splitlines()[1:]
        self.assertEqual([r.split(": ", 1)[1] for r in records],
                         ["prog exited normally with code(128)",
                          "prog exited normally with code(0)",
                          "prog exited normally with code(181)"])
        for record in records:
            self.assertRegex(record, r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}: ")

    def test_restore_restarts_all(self):
        inst = Installation(self)
        inst.programs(("one", False), ("two", False))
        inst.standin("one", ["exit 160", "wait"])
        inst.standin("two", ["wait"])
        inst.start()
        self.assertEqual(inst.wait_launches("one", 2), ["one ", "one -r 160"])
        self.assertEqual(inst.wait_launches("two", 2), ["two ", "two -r 160"])
        self.assertNotIn("Will restart", inst.output())
        wait_for(lambda: len(inst.pids("two")) == 1, what="a single 'two' running")

    def test_external_sigkill_and_segv(self):
        """Also the waits are real: in the test build a second lasts 0.1 s, so
        the restart after the kill comes no sooner than 1 s and the one after
        the first SIGSEGV no sooner than 6 s (lower bounds only)."""
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["wait", "segv", "wait"])
        inst.start()
        inst.wait_launches("prog", 1)
        killed_at = time.time()
        inst.kill("prog")
        self.assertEqual(inst.wait_launches("prog", 3, timeout=30),
                         ["prog ", "prog -r 9", "prog -r 11"])
        times = inst.launch_times("prog")
        self.assertGreaterEqual(times[1] - killed_at, 10 * 0.1)
        self.assertGreaterEqual(times[2] - times[1], 60 * 0.1)
        out = inst.output()
        self.assertIn("Will restart normal prog after 10 secs\n", out)
        self.assertIn("Will restart segv prog after 60 secs\n", out)
        self.assertIn("prog killed by signal(9)\n", inst.run_file())
        self.assertIn("prog killed by signal(11)\n", inst.run_file())

    def test_run_file_stays_bounded(self):
        """The test build bounds the run file at 4 KiB. 100 exits with 160 (each
        starts everything again at once) overflow it: it keeps its first line
        and, at each trim, the newest half of the records."""
        inst = Installation(self)
        inst.programs(("prog", False))
        exits = 100
        inst.standin("prog", ["exit 160"] * exits + ["wait"])
        inst.start()
        inst.wait_launches("prog", exits + 1, timeout=120)
        run = inst.run_file()
        record = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}: prog exited normally with code\(160\)"
        lines = run.splitlines()
        self.assertEqual(lines[0], inst.bin)
        for line in lines[1:]:
            self.assertRegex(line, "^" + record + "$")
        # The same records written by a model of the rule.
        head, size, kept = len(inst.bin) + 1, len(lines[1]) + 1, 0
        for _ in range(exits):
            if head + (kept + 1) * size > 4096:
                kept //= 2
            kept += 1
        self.assertEqual(len(lines) - 1, kept)
        self.assertLessEqual(len(run), 4096)
        self.assertGreater(exits, kept, "the bound was reached")

    def test_liveness_kill(self):
        inst = Installation(self)
        inst.programs(("stale", True), ("fresh", True))
        inst.standin("stale", ["stale", "wait"])
        inst.standin("fresh", ["alive"])
        inst.start()
        self.assertEqual(inst.wait_launches("stale", 2),
                         ["stale -A /tmp/.uci//stale.alive",
                          "stale -r 199 -A /tmp/.uci//stale.alive"])
        run = inst.run_file()
        self.assertIn("stale is not alive, and we will kill it.\n", run)
        self.assertIn("stale killed by signal(9)\n", run)
        self.assertEqual(inst.launches("fresh"), ["fresh -A /tmp/.uci//fresh.alive"])
        self.assertNotIn("fresh is not alive", run)

    def test_supervisor_death_terminates_children(self):
        inst = Installation(self)
        inst.programs(("one", False), ("two", False))
        inst.standin("one", ["wait"])
        inst.standin("two", ["wait"])
        inst.start()
        inst.wait_launches("two", 1)
        inst.kill("dpi-watchdog")
        for name in ("one", "two"):
            wait_for(lambda: inst.read(os.path.join(inst.uci, name + ".term")) == "TERM\n",
                     what="SIGTERM to " + name)


class BootFallback(NamespaceTest):
    def marked(self, inst, plan_data, plan_bin, data_copy=True):
        inst.programs(("prog", False))
        inst.write(os.path.join(inst.data, ".bootchk"), '{"version":"2.3.4.5","plugindata":1}')
        if data_copy:
            inst.standin("prog", plan_data, where=inst.data)
        inst.standin("prog", plan_bin)

    def test_failed_upgraded_start_falls_back_then_gives_up(self):
        inst = Installation(self)
        self.marked(inst, ["exit 129"], ["exit 129", "exit 129", "exit 129"])
        inst.start()
        self.assertEqual(inst.wait_exit(), 0)
        self.assertEqual(inst.launches("prog"), ["../data//prog " + UPGRADED, "prog -r 129"])
        self.assertEqual(inst.output(), "failed boot, then clean bootchk, and try again\n"
                                        "failed for normal boot, exit\n")
        self.assertFalse(os.path.exists(os.path.join(inst.data, ".bootchk")))

    def test_undeletable_marker_falls_back_once(self):
        """A marker that cannot be removed (a directory; a read-only data
        directory) is distrusted: one fallback launch of the installed copy,
        then the end, never an immediate relaunch loop."""
        for case, reason in (("directory", "Is a directory"),
                             ("read-only", "Read-only file system")):
            with self.subTest(case):
                inst = Installation(self)
                marker = os.path.join(inst.data, ".bootchk")
                if case == "directory":
                    inst.programs(("prog", False))
                    inst.standin("prog", ["exit 129"])
                    os.makedirs(marker)
                    first = "prog "
                else:
                    self.marked(inst, ["exit 129"], ["exit 129"])
                    subprocess.run(["mount", "--bind", inst.data, inst.data], check=True)
                    self.addCleanup(subprocess.run, ["umount", "-l", inst.data])
                    subprocess.run(["mount", "-o", "remount,bind,ro", inst.data], check=True)
                    first = "../data//prog " + UPGRADED
                inst.start()
                self.assertEqual(inst.wait_exit(), 0)
                self.assertEqual(inst.launches("prog"), [first, "prog -r 129"])
                self.assertEqual(inst.output(), "failed boot, then clean bootchk, and try again\n"
                                                "failed for normal boot, exit\n")
                run = inst.run_file().splitlines()
                self.assertEqual(len(run), 4, run)
                self.assertEqual([line.split(": ", 1)[1] for line in run[1:]],
                                 ["prog exited normally with code(129)",
                                  "../data//.bootchk cannot be removed (%s); "
                                  "the installed programs run from now on" % reason,
                                  "prog exited normally with code(129)"])
                self.assertTrue(os.path.exists(marker))

    def test_missing_upgraded_copy(self):
        inst = Installation(self)
        self.marked(inst, [], ["wait"], data_copy=False)
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 1), ["prog -r 129"])
        self.assertEqual(inst.output(),
                         "failed to exec ../data//prog, error is No such file or directory\n"
                         "failed boot, then clean bootchk, and try again\n")
        self.assertIn("prog exited normally with code(129)\n", inst.run_file())


class Upgrades(NamespaceTest):
    def test_unpack_then_run_upgraded_copy(self):
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["exit 130", "wait"])
        files = os.path.join(inst.root, "package")
        os.mkdir(files)
        os.link(os.path.join(inst.bin, "prog"), os.path.join(files, "prog"))
        os.system("tar -czf %s/ttupgrade.tgz -C %s prog" % (inst.uci, files))
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "../data//prog -r 130 " + UPGRADED])
        self.assertEqual(inst.read(os.path.join(inst.data, ".bootchk")),
                         '{"version":"2.3.4.5","plugindata":1}')
        self.assertFalse(os.path.exists(os.path.join(inst.uci, "ttupgrade.tgz")))

    def test_staging_made_by_another_user_is_not_trusted(self):
        """/tmp/.uci/ made before the supervisor by someone else, writable by
        all: the staged archive is recorded and removed, the programs go on."""
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["exit 130", "wait"])
        files = os.path.join(inst.root, "package")
        os.mkdir(files)
        os.link(os.path.join(inst.bin, "prog"), os.path.join(files, "prog"))
        subprocess.run(["tar", "-czf", os.path.join(inst.uci, "ttupgrade.tgz"), "-C", files,
                        "prog"], check=True)
        os.chown(inst.uci, 65534, 65534)
        os.chmod(inst.uci, 0o777)
        inst.start()
        self.assertEqual(inst.wait_launches("prog", 2), ["prog ", "prog -r 130"])
        self.assertIn(": /tmp/.uci//ttupgrade.tgz not installed: /tmp/.uci is owned by uid "
                      "65534, not 0\n", inst.run_file())
        self.assertFalse(os.path.exists(os.path.join(inst.uci, "ttupgrade.tgz")))
        self.assertFalse(os.path.exists(os.path.join(inst.data, "prog")))
        self.assertFalse(os.path.exists(os.path.join(inst.data, ".bootchk")))

    def test_killed_unpack_never_starts_a_mixed_tree(self):
        """SIGKILL at random moments while an archive of 20 files is unpacked
        over a previous upgrade. The next start runs the previous upgraded
        copy whole, the new one whole, or the installed copy; never a mix."""
        rng = random.Random(2024)
        names = ["f%02d" % i for i in range(20)]
        old = {name: rng.randbytes(64 << 10) for name in names}
        new = {name: rng.randbytes(64 << 10) for name in names}
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["wait"])  # the installed copy
        package = os.path.join(inst.root, "package")
        os.mkdir(package)
        for name in names:
            inst.write(os.path.join(package, name), new[name], "wb")
        shutil.copy(os.path.join(HERE, "wd_standin.sh"), os.path.join(package, "prog"))
        archive = os.path.join(inst.root, "package.tgz")
        subprocess.run(["tar", "-czf", archive, "-C", package, "."], check=True)

        def previous_upgrade():
            for name in names:
                inst.write(os.path.join(inst.data, name), old[name], "wb")
            inst.write(os.path.join(inst.data, ".bootchk"), '{"version":"2.3.4.5","plugindata":1}')
            inst.standin("prog", ["exit 130"], where=inst.data)
            for stale in ("prog.argv", "prog.times", "dpi-watchdog.run"):
                remove_if_there(os.path.join(inst.uci, stale))
            shutil.copy(archive, os.path.join(inst.uci, "ttupgrade.tgz"))

        def contents():
            found = set()
            for name in names:
                try:
                    with open(os.path.join(inst.data, name), "rb") as current:
                        data = current.read()
                except FileNotFoundError:
                    # A kill between setting an old file aside and moving the
                    # new one in; only the installed copy may start then.
                    found.add("missing")
                    continue
                found.add("new" if data == new[name] else "old" if data == old[name] else "torn")
            return found

        # How long a whole upgrade takes here: the kills fall within it.
        previous_upgrade()
        inst.start()
        inst.wait_launches("prog", 2, timeout=60)
        times = inst.launch_times("prog")
        span = times[1] - times[0]
        inst.stop()
        outcomes = {}
        for attempt in range(20):
            previous_upgrade()
            inst.start()
            inst.wait_launches("prog", 1)
            time.sleep(rng.uniform(0, span))
            inst.stop()
            # The next start, with a program that stays.
            remove_if_there(os.path.join(inst.uci, "prog.argv"))
            inst.write(os.path.join(inst.uci, "prog.plan"), "wait\n")
            inst.start()
            launched = inst.wait_launches("prog", 1)[0]
            found = contents()
            if launched == "../data//prog " + UPGRADED:
                self.assertEqual(len(found), 1, "attempt %d: mixed tree started" % attempt)
                outcome = "upgraded copy, " + found.pop()
            else:
                self.assertEqual(launched, "prog ", "attempt %d" % attempt)
                outcome = "installed copy, " + "+".join(sorted(found))
            inst.stop()
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print("next start after the kills: %s (upgrade %.3f s)" % (outcomes, span))

    def test_bundle_install_survives_kills(self):
        """SIGKILL at random points while the supervisor installs a bundle:
        init.bin is always the old or the new bundle, whole."""
        size = 8 << 20
        old, new = b"o" * size, b"n" * size
        seen = {}
        rng = random.Random(1234)
        inst = Installation(self)
        inst.programs(("prog", False))
        inst.standin("prog", ["exit 131", "wait"])
        bundle = os.path.join(inst.data, "init.bin")
        for attempt in range(12):
            inst.write(bundle, old, "wb")
            inst.write(os.path.join(inst.uci, "ttupgrade.tgz"), new, "wb")
            for stale in ("prog.argv", "dpi-watchdog.run"):
                if os.path.exists(os.path.join(inst.uci, stale)):
                    os.unlink(os.path.join(inst.uci, stale))
            inst.start()
            inst.wait_launches("prog", 1)
            time.sleep(rng.uniform(0, 0.04))
            inst.stop()
            with open(bundle, "rb") as installed:
                content = installed.read()
            self.assertIn(content, (old, new), "attempt %d: torn init.bin" % attempt)
            outcome = "new" if content == new else "old"
            # A temporary left beside it: the kill came while copying.
            for name in os.listdir(inst.data):
                if name.startswith("init.bin."):
                    outcome = "mid-copy, " + outcome
                    os.unlink(os.path.join(inst.data, name))
            seen[outcome] = seen.get(outcome, 0) + 1
        print("init.bin after the kills: %s" % seen)


if __name__ == "__main__":
    unittest.main()
