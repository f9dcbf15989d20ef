-- Cancelling workers at any moment (c.thread cancel): for each kind of call
-- a worker may be in (native calls that open sockets, files and pipes,
-- LuaSocket's blocking calls, plain Lua), workers loop on it and are
-- cancelled at random moments, one in four while it is still starting. The
-- process lives, every worker ends (also those blocked for an hour) and the
-- process holds the same descriptors as before.
local T = require "testlib"
local thread = require "c.thread"
local sys = require "c.sys"
local cjson = require "cjson"
local socket = require "socket.core"
local lfs = require "lfs"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
local me = thread.self()

-- Rounds of workers started together: 5 x 4 = 20 cancels per call.
local ROUNDS, WORKERS = 5, 4
local CALLS = {
  "get_mac", "get_ipmask", "get_ifindex", "getifaddrs", "get_route", "pidof", "getpw",
  "lcmd_client", "set_log", "sleep", "select", "receive", "accept", "lua", "lua_tight",
  "coroutine",
}
-- ThreadSanitizer holds a signal back until the thread calls into the C
-- library, which a Lua loop that calls nothing never does.
local SKIP = os.getenv("VIREO_TSAN") and {lua_tight = "signals wait for a library call"} or {}

-- Bounds on waits for things that normally happen at once (not timings).
local function wait_message(id, seconds)
  local deadline = socket.gettime() + (seconds or 60)
  repeat
    local text = thread.msgrecv(id)
    if text then return text end
    socket.sleep(0.002)
  until socket.gettime() > deadline
end

local function wait_dead(id, seconds)
  local deadline = socket.gettime() + (seconds or 60)
  while thread.isalive(id) and socket.gettime() < deadline do socket.sleep(0.005) end
  return not thread.isalive(id)
end

local function fd_count()
  local n = 0
  for _ in lfs.dir("/proc/self/fd") do n = n + 1 end
  return n
end

local function start(job, extra)
  local m = {subtype = "ut", action = "dofile", file = here .. "/thread_worker.lua", job = job,
             reply_to = me}
  for k, v in pairs(extra or {}) do m[k] = v end
  local id = thread.run(cjson.encode(m))
  T.check(id > 0, "worker started")
  return id
end

-- One round: WORKERS workers on `call`, cancelled at random moments.
local function cancel_round(call, dir)
  local ids = {}
  for i = 1, WORKERS do ids[i] = start("loop", {call = call, dir = dir, log = dir .. "/log"}) end
  for i, id in ipairs(ids) do
    if i > 1 then
      T.check(wait_message(id), call .. ": worker never looped")
      socket.sleep(math.random() * 0.005)
    end
    thread.cancel(id)
  end
  for _, id in ipairs(ids) do T.check(wait_dead(id), call .. ": cancelled worker still alive") end
end

T.case("workers cancelled at random moments in every kind of call", function()
  math.randomseed(os.time())
  for _, call in ipairs(CALLS) do
    if SKIP[call] then
      print(("skipped: %s under ThreadSanitizer (%s)"):format(call, SKIP[call]))
      goto next
    end
    local dir = T.tmpdir()
    local before = fd_count()
    local server
    if call == "lcmd_client" then
      server = start("serve", {dir = dir})
      T.eq(wait_message(me), "serving")
    end
    for _ = 1, ROUNDS do cancel_round(call, dir) end
    if server then
      thread.msgsend(server, "quit")
      T.eq(wait_message(me), "served")
      T.check(wait_dead(server), "server ended")
    end
    sys.set_log("fatal")
    thread.msgflush()
    T.eq(fd_count(), before, call .. ": descriptors after the workers ended")
    os.execute("rm -rf " .. dir)
    ::next::
  end
end)

T.case("isalive and cancel of threads that are not workers", function()
  local dir = T.tmpdir()
  sys.set_log("error", dir .. "/log")
  local id = start("report")
  local report = cjson.decode((assert(wait_message(me), "no report")))
  T.check(wait_dead(id), "worker ended")
  T.eq(thread.isalive(id), false, "an ended worker")
  T.eq(report.main_alive, true, "this thread, asked from the worker")
  T.eq(thread.isalive(me), true)
  -- From the worker: cancel of this thread did nothing but say so.
  sys.set_log("fatal")
  local log = io.open(dir .. "/log"):read("a")
  T.check(log:find("[error][lthread_cancel]: thread " .. me .. " is not a worker", 1, true), log)
  os.execute("rm -rf " .. dir)
end)

T.run()
