"""Exit while worker threads are busy: os.exit(130) from the main engine (ut's
engine, the daemon's main loop) ends the process with exactly 130 every time,
whatever four workers are doing with the state the process shares (the
queue, the live-thread registry, log settings, the start counter, the
malloc_trim look-up, the device library). And, in the daemon, isalive and
cancel of its own threads asked from a worker."""
import os
import re
import subprocess
import unittest

from daemon_harness import Installation

# Under ThreadSanitizer (whose every start takes a second) a few runs show
# the races; the exit status is counted on in the other builds.
RUNS = 5 if os.environ.get("VIREO_TSAN") else 20

APP = r"""
local thread = require "c.thread"
local sys = require "c.sys"
local capi = require "c.capi"
local cjson = require "cjson"
local socket = require "socket.core"

function lcmd_boot(tmp) TMP = tmp end
function lcmd_init() INITIAL = thread.self() end

-- Says "busy" once, then uses every piece of shared state until the end.
local function busy(m)
  local me = thread.self()
  thread.msgsend(m.reply_to, "busy")
  local i = 0
  while true do
    i = i + 1
    thread.msgsend(me, "m" .. i)
    thread.msgshow()
    thread.msgrecv(me)
    thread.isalive(m.reply_to)
    thread.show_run_allcnt()
    sys.set_log("error", m.log)
    sys.tmem_malloc()  -- without a size: an error line in the log file
    if i % 50 == 0 then
      sys.malloc_trim()
      capi.getucdevinfo()
    end
    if i % 500 == 0 then thread.run("{}") end
  end
end

-- Tries to cancel the daemon's initial and main-loop threads, then reports
-- whether they are alive.
local function check(m)
  thread.cancel(m.initial)
  thread.cancel(m.loop)
  thread.msgsend(m.reply_to, ("initial=%s loop=%s"):format(
    thread.isalive(m.initial), thread.isalive(m.loop)))
end

function lcmd_runmsg(msg)
  local ok, m = pcall(cjson.decode, msg)
  if not ok or type(m) ~= "table" then return end
  for _, k in ipairs({"reply_to", "initial", "loop"}) do m[k] = math.tointeger(m[k]) end
  if m.job == "busy" then busy(m) elseif m.job == "check" then check(m) end
end

local function receive(me)
  local deadline = socket.gettime() + 60
  repeat
    local text = thread.msgrecv(me)
    if text then return text end
    socket.sleep(0.002)
  until socket.gettime() > deadline
end

local function exit_when_busy(log)
  local me = thread.self()
  for _ = 1, 4 do thread.run(cjson.encode({job = "busy", reply_to = me, log = log})) end
  for _ = 1, 4 do
    if receive(me) ~= "busy" then os.exit(1) end
  end
  math.randomseed(os.time() + thread.gettid())
  socket.sleep(math.random() * 0.02)
  os.exit(130)
end

function lcmd_unittest(log) exit_when_busy(log) end

function lcmd_loop()
  local me = thread.self()
  if os.getenv("VIREO_CHECK_THREADS") then
    thread.run(cjson.encode({job = "check", reply_to = me, initial = INITIAL, loop = me}))
    print(("ids initial=%d loop=%d"):format(INITIAL, me))
    print("check " .. tostring(receive(me)))
    io.stdout:flush()
  end
  exit_when_busy(TMP .. "/log")
end
"""


class WorkerExit(unittest.TestCase):
    def setUp(self):
        inst = Installation(self, prefix="vireo-e2e-exit-", personalities=("vireo-dpi-inner", "ut"))
        self.prog, self.tmp, self.data = inst.prog, inst.tmp, inst.data
        inst.app(APP)

    def run_program(self, argv, env=None):
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120, env=env)
        return result.returncode, result.stdout.decode(errors="replace")

    def daemon(self, *options, env=None):
        return self.run_program([os.path.join(self.prog, "vireo-dpi-inner"), *options,
                                 "-T", self.tmp, "-D", self.data], env=env)

    def test_exit_from_ut_with_busy_workers(self):
        for run in range(RUNS):
            code, out = self.run_program([os.path.join(self.prog, "ut"), self.tmp + "/log"])
            self.assertEqual(code, 130, "run %d:\n%s" % (run, out[-2000:]))

    def test_exit_from_the_main_loop_with_busy_workers(self):
        for run in range(RUNS):
            code, out = self.daemon()
            self.assertEqual(code, 130, "run %d:\n%s" % (run, out[-2000:]))

    def test_a_worker_sees_the_daemon_threads_alive_and_cannot_cancel_them(self):
        code, out = self.daemon("-d", env=dict(os.environ, VIREO_CHECK_THREADS="1"))
        self.assertEqual(code, 130, out)
        self.assertIn("check initial=true loop=true", out)
        ids = re.search(r"ids initial=(\d+) loop=(\d+)", out)
        self.assertIsNotNone(ids, out)
        for thread_id in ids.groups():
            self.assertRegex(out, r"\[error\]\[lthread_cancel\]: thread %s is not a worker, "
                                  r"not cancelled" % thread_id)


if __name__ == "__main__":
    unittest.main()
