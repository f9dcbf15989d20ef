"""dpi-watchdog supervising the real daemon with the example application.

init.lua is the example application behind a small shim that records each
start's command line and, by a plan, ends the daemon with a chosen status
where its main loop would start (the example itself never exits)."""
import json
import os
import subprocess
import unittest

from wd_harness import BIN_DIR, Installation, NamespaceTest, wait_for

SRC = os.environ.get("VIREO_SOURCE_DIR",
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLE = os.path.join(SRC, "examples", "app", "init.lua")
SHIM = os.path.join(SRC, "tests", "e2e", "wd_app_shim.lua")
DAEMON = os.path.realpath(os.path.join(BIN_DIR, "vireo-dpi-inner"))
LIBRARY = os.path.join(os.path.dirname(DAEMON), "libinformgetdata.so")
CLIENT = os.path.join(BIN_DIR, "CLI_client")
NAME = "vireo-dpi-inner"
UPGRADED = "-T /tmp/.uci/ -D ../data/ -O corvina_ZTR00K-B"



def running_program(pid):
    """The program file a process runs. Under user-mode emulation the kernel
    runs qemu-arm, which gets the program's path as its first argument (the
    daemon has changed into its own directory, where the path still leads)."""
    exe = os.readlink("/proc/%d/exe" % pid)
    if os.environ.get("VIREO_EMULATED"):
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            path = cmdline.read().split(b"\0")[1].decode()
        exe = os.path.normpath(os.path.join(os.readlink("/proc/%d/cwd" % pid), path))
    return exe

class DaemonTest(NamespaceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not (os.path.exists(DAEMON) and os.path.exists(EXAMPLE)):
            raise unittest.SkipTest("daemon or example application not built")

    def install(self, plan, config="{}"):
        inst = Installation(self)
        inst.config(config)
        self.lay_out(inst.bin, with_daemon=True)
        inst.write(os.path.join(inst.uci, "daemon.plan"), "\n".join(plan) + "\n")
        return inst

    def lay_out(self, where, with_daemon):
        """The daemon (a link: its library is found beside the real file) and init.lua."""
        os.makedirs(where, exist_ok=True)
        if with_daemon:
            os.symlink(DAEMON, os.path.join(where, NAME))
        with open(SHIM) as shim, open(os.path.join(where, "init.lua"), "w") as app:
            app.write("EXAMPLE = %s\n" % json.dumps(EXAMPLE) + shim.read())

    def starts(self, inst, count, timeout=30.0):
        path = os.path.join(inst.uci, "daemon.argv")
        return wait_for(lambda: len(inst.read(path).splitlines()) >= count
                        and inst.read(path).splitlines(), timeout, "%d daemon starts" % count)

    def status(self, inst):
        """sys status from the running example application."""
        def ask():
            result = subprocess.run([CLIENT, "-T", inst.uci, "sys", "status"],
                                    capture_output=True, text=True, timeout=30)
            try:
                return json.loads(result.stdout)
            except ValueError:
                return None
        return wait_for(ask, 30, "the application's status")


class Supervising(DaemonTest):
    def test_first_start_then_exit_codes(self):
        inst = self.install(["exit 128", "exit 0", "serve"])
        inst.start()
        self.assertEqual(self.starts(inst, 3), [NAME, NAME + " -r 128", NAME])
        self.assertEqual(self.status(inst)["result"], 0)
        records = [line.split(": ", 1)[1] for line in inst.run_file().splitlines()[1:]]
        self.assertEqual(records, [NAME + " exited normally with code(128)",
                                   NAME + " exited normally with code(0)"])
        self.assertEqual(inst.output().count("Will restart normal prog after 10 secs\n"), 2)

    def test_sigkill_brings_it_back_with_9(self):
        inst = self.install(["serve"])
        inst.start()
        self.starts(inst, 1)
        self.status(inst)
        inst.kill(NAME)
        self.assertEqual(self.starts(inst, 2), [NAME, NAME + " -r 9"])
        self.assertIn(NAME + " killed by signal(9)\n", inst.run_file())
        self.assertEqual(self.status(inst)["ret_code"], 9)

    def test_restore_restarts_both(self):
        inst = self.install(["exit 160", "serve"],
                            '{"__watch":{"processes":[{"base":"%s"},{"base":"helper"}]}}' % NAME)
        inst.standin("helper", ["wait"])
        inst.start()
        self.assertEqual(self.starts(inst, 2), [NAME, NAME + " -r 160"])
        self.assertEqual(inst.wait_launches("helper", 2), ["helper ", "helper -r 160"])
        self.assertEqual(self.status(inst)["ret_code"], 160)

    def test_liveness_kill(self):
        inst = self.install(["serve"],
                            '{"__watch":{"processes":[{"base":"%s","excheck":true}]}}' % NAME)
        inst.start()
        alive = "-A /tmp/.uci//%s.alive" % NAME
        # The daemon refreshes its alive file every 60 s; the test build checks every second.
        self.assertEqual(self.starts(inst, 2)[:2], [NAME + " " + alive, NAME + " -r 199 " + alive])
        run = inst.run_file()
        self.assertIn(NAME + " is not alive, and we will kill it.\n", run)
        self.assertIn(NAME + " killed by signal(9)\n", run)

    def test_second_supervisor_and_death(self):
        inst = self.install(["serve"])
        inst.start(linger=30)
        self.starts(inst, 1)
        self.status(inst)
        second = inst.run_second()
        self.assertEqual((second.returncode, second.stdout),
                         (0, "already in use for /tmp/.uci/dpi-watchdog.run\n"
                             "process(%s) already run\n" % inst.watchdog))
        daemon = inst.pids(NAME)
        self.assertEqual(len(daemon), 1)
        inst.kill("dpi-watchdog")
        # The namespace lingers: only the parent-death SIGTERM ends the daemon.
        stat = "/proc/%d/stat" % daemon[0]
        wait_for(lambda: inst.read(stat, ") Z").split(") ")[1][0] == "Z", 8, "the daemon to end")


class BootAndUpgrade(DaemonTest):
    def test_marker_fallback_then_give_up(self):
        inst = self.install(["exit 129"])
        self.lay_out(inst.data, with_daemon=True)
        inst.write(os.path.join(inst.data, ".bootchk"), '{"version":"2.3.4.5","plugindata":1}')
        inst.start()
        self.assertEqual(inst.wait_exit(), 0)
        self.assertEqual(self.starts(inst, 2), ["../data//%s %s" % (NAME, UPGRADED),
                                                NAME + " -r 129"])
        self.assertEqual(inst.output(), "failed boot, then clean bootchk, and try again\n"
                                        "failed for normal boot, exit\n")
        self.assertFalse(os.path.exists(os.path.join(inst.data, ".bootchk")))

    def test_upgrade_by_archive(self):
        inst = self.install(["exit 130", "serve"])
        package = os.path.join(inst.root, "package")
        self.lay_out(package, with_daemon=False)
        for source in (DAEMON, LIBRARY):
            subprocess.run(["cp", source, package], check=True)
        subprocess.run(["tar", "-czf", os.path.join(inst.uci, "ttupgrade.tgz"), "-C", package,
                        NAME, "libinformgetdata.so", "init.lua"], check=True)
        inst.start()
        self.assertEqual(self.starts(inst, 2), [NAME, "../data//%s -r 130 %s" % (NAME, UPGRADED)])
        self.assertEqual(self.status(inst)["ret_code"], 130)
        self.assertEqual(inst.read(os.path.join(inst.data, ".bootchk")),
                         '{"version":"2.3.4.5","plugindata":1}')
        self.assertFalse(os.path.exists(os.path.join(inst.uci, "ttupgrade.tgz")))
        running = [pid for pid in inst.pids(NAME)]
        self.assertEqual(len(running), 1)
        self.assertEqual(running_program(running[0]), os.path.join(inst.data, NAME))

    def test_upgraded_copy_missing(self):
        inst = self.install(["serve"])
        inst.write(os.path.join(inst.data, ".bootchk"), '{"version":"2.3.4.5","plugindata":1}')
        inst.start()
        self.assertEqual(self.starts(inst, 1), [NAME + " -r 129"])
        self.assertEqual(inst.output(),
                         "failed to exec ../data//%s, error is No such file or directory\n"
                         "failed boot, then clean bootchk, and try again\n" % NAME)
        self.assertEqual(self.status(inst)["ret_code"], 129)


if __name__ == "__main__":
    unittest.main()
