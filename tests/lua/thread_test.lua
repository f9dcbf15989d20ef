-- c.thread through Lua: the queue's semantics and workers in unit-test mode
-- (each worker loads this directory's init.lua into an engine of its own).
local T = require "testlib"
local thread = require "c.thread"
local cjson = require "cjson"
local socket = require "socket.core"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
local me = thread.self()

-- Polls the queue for a message to `id`; nil after `seconds` (a bound, not a
-- timing assertion: workers normally answer at once).
local function wait_message(id, seconds)
  local deadline = socket.gettime() + (seconds or 30)
  repeat
    local text = thread.msgrecv(id)
    if text then return text end
    socket.sleep(0.005)
  until socket.gettime() > deadline
end

local function wait_dead(id, seconds)
  local deadline = socket.gettime() + (seconds or 30)
  while thread.isalive(id) and socket.gettime() < deadline do socket.sleep(0.005) end
  return not thread.isalive(id)
end

local function start(job, extra)
  local m = {subtype = "ut", action = "dofile", file = here .. "/thread_worker.lua",
             job = job, reply_to = me}
  for k, v in pairs(extra or {}) do m[k] = v end
  return thread.run(cjson.encode(m))
end

T.case("order per target, other targets untouched", function()
  thread.msgflush()
  T.eq(thread.msgsend(101, "a"), true)
  T.eq(thread.msgsend(101, "b"), true)
  T.eq(thread.msgsend(202, "c"), true)
  T.eq(thread.msgrecv(101), "a")
  T.eq(thread.msgrecv(101), "b")
  T.eq(thread.msgrecv(101), nil)
  T.eq(T.count(thread.msgrecv(101)), 1, "nil, not nothing")
  local shown = thread.msgshow()
  T.eq(#shown, 1)
  T.eq(shown[1].pthid, 202)
  T.eq(shown[1].msg, "c")
  T.eq(#thread.msgshow(), 1, "msgshow leaves the queue alone")
  thread.msgflush()
end)

T.case("argument forms", function()
  thread.msgflush()
  local refused = {
    {1.0, "x"}, {1}, {"1", "x"}, {1, {}}, {1, "x", "y"}, {1, nil}, {},
  }
  for i, args in ipairs(refused) do
    T.eq(thread.msgsend(table.unpack(args, 1, args.n or #args)), false, "msgsend case " .. i)
  end
  T.eq(thread.msgsend(1, nil), false, "explicit nil text")
  T.eq(#thread.msgshow(), 0)
  T.eq(T.count(thread.msgrecv("1")), 0, "string id")
  T.eq(T.count(thread.msgrecv(1.0)), 0, "float id")
  T.eq(T.count(thread.msgrecv()), 0, "no id")
  T.eq(T.count(thread.msgrecv(1, 2)), 0, "two ids")
  T.eq(thread.msgsend(5, 42), true, "a number text")
  T.eq(thread.msgrecv(5), "42")
end)

T.case("texts up to the first zero byte, ids by their low 32 bits", function()
  thread.msgflush()
  thread.msgsend(7, "ab\0cd")
  T.eq(thread.msgrecv(7), "ab")
  thread.msgsend(7 + (1 << 32), "high")
  T.eq(thread.msgshow()[1].pthid, 7)
  T.eq(thread.msgrecv(7), "high")
  thread.msgsend(9, "y")
  T.eq(thread.msgrecv(9 + (5 << 32)), "y")
end)

T.case("short and long texts come back whole, in order", function()
  thread.msgflush()
  local sizes = {0, 1, 511, 512, 513, 70000}
  for _, n in ipairs(sizes) do thread.msgsend(11, ("t"):rep(n - 1) .. (n > 0 and "!" or "")) end
  for _, n in ipairs(sizes) do
    local text = thread.msgrecv(11)
    T.eq(#text, n, "size " .. n)
    T.eq(text:sub(-1), n > 0 and "!" or "", "last byte of size " .. n)
  end
  T.eq(thread.msgrecv(11), nil)
end)

T.case("flush", function()
  thread.msgflush()
  thread.msgflush()  -- empty: nothing happens
  for i = 1, 100 do thread.msgsend(i % 3, "m" .. i) end
  T.eq(#thread.msgshow(), 100)
  T.eq(T.count(thread.msgflush()), 0)
  T.eq(#thread.msgshow(), 0)
  T.eq(thread.msgrecv(1), nil)
end)

T.case("self, gettid and made-up ids", function()
  T.eq(math.type(me), "integer")
  T.check(me >= 0 and me < (1 << 32), "32-bit id")
  T.eq(math.type(thread.gettid()), "integer")
  T.eq(thread.isalive(me), true, "the caller is alive")
  for _, id in ipairs({0x12345678, 0, 1, 0xFFFFFFFF}) do
    T.eq(thread.isalive(id), false, "isalive " .. id)
    T.eq(T.count(thread.cancel(id)), 0, "cancel " .. id)
  end
  T.checkerr("bad argument", thread.isalive, "x")
  T.checkerr("bad argument", thread.cancel)
  T.checkerr("bad argument", thread.isalive, 1.5)
end)

T.case("run without a text starts nothing but counts", function()
  local before = thread.show_run_allcnt()
  T.eq(thread.run({}), 0)
  T.eq(thread.run(), 0)
  T.eq(thread.run("x", true), 0, "the last argument is used")
  T.eq(thread.show_run_allcnt(), before + 3)
end)

T.case("a worker runs its start message on its own engine", function()
  thread.msgflush()
  local before = thread.show_run_allcnt()
  local id = start("report")
  T.check(id > 0, "worker id")
  T.eq(thread.show_run_allcnt(), before + 1)
  local report = cjson.decode((assert(wait_message(me), "no report from the worker")))
  T.eq(report.self, id, "the worker's own id")
  T.check(report.tid ~= thread.gettid(), "another kernel thread")
  T.eq(report.alive, true)
  T.eq(type(report.boot_tmppath), "string", "lcmd_boot called")
  T.eq(report.pause, 100, "the worker engine's collector pause")
  -- set_log first, then (no main loop runs here) directly the start message
  T.eq(#report.received, 2, table.concat(report.received, "\n"))
  local set_log = cjson.decode(report.received[1])
  T.eq(set_log.subtype, "sys")
  T.eq(set_log.action, "set_log")
  T.eq(set_log.isthread, true)
  T.eq(set_log.tag, "[thread]")
  T.eq(type(set_log.level), "string")
  T.eq(cjson.decode(report.received[2]).job, "report")
  T.check(wait_dead(id), "isalive false once the worker ended")
  T.eq(thread.isalive(id), false)
end)

T.case("set_log carries the log file", function()
  local sys = require "c.sys"
  local dir = T.tmpdir()
  sys.set_log("warn", dir .. "/a \"quoted\" log")
  local id = start("report")
  local report = wait_message(me)
  sys.set_log("fatal")
  local set_log = cjson.decode(cjson.decode(report).received[1])
  T.eq(set_log.level, "warn")
  T.eq(set_log.file, dir .. "/a \"quoted\" log")
  wait_dead(id)
  os.execute("rm -rf " .. dir)
end)

T.case("workers talk through the queue", function()
  local ids = {}
  for i = 1, 4 do ids[i] = start("echo") end
  for i, id in ipairs(ids) do T.eq(thread.msgsend(id, "hello " .. i), true) end
  local answers = {}
  for _ = 1, 4 do answers[assert(wait_message(me), "echo missing")] = true end
  for i = 1, 4 do T.check(answers["echo:hello " .. i], "answer " .. i) end
  for _, id in ipairs(ids) do T.check(wait_dead(id), "worker ended") end
end)

T.case("cancel of a blocked worker runs the clean-up", function()
  local id = start("block")
  T.eq(wait_message(me), "blocked")
  T.eq(thread.isalive(id), true)
  thread.cancel(id)
  T.check(wait_dead(id), "cancelled worker left the registry")
  thread.cancel(id)  -- ended: nothing happens
end)

T.case("a failing start message stays in the worker", function()
  local id = start("fail")
  T.check(id > 0)
  T.check(wait_dead(id), "worker ended")
  T.eq(thread.msgrecv(me), nil)
end)

T.run()
