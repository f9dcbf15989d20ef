-- Worker side of the c.thread tests: runs in a worker's own engine, started
-- with {"subtype":"ut","action":"dofile","file":<this file>,"job":..,"reply_to":..}.
local thread = require "c.thread"
local cjson = require "cjson"
local socket = require "socket.core"

local jobs = {}

-- cjson decodes every number as a float; queue ids must be integers.
local function reply_to(m) return math.tointeger(m.reply_to) end

-- Reports what the worker engine saw, through the queue. It also tries to
-- cancel the thread it reports to, which is not a worker: nothing happens.
function jobs.report(m, received)
  thread.cancel(reply_to(m))
  thread.msgsend(reply_to(m), cjson.encode({
    received = received, self = thread.self(), tid = thread.gettid(),
    alive = thread.isalive(thread.self()), boot_tmppath = boot_args[1],
    main_alive = thread.isalive(reply_to(m)),
    pause = collectgarbage("setpause", 100),
  }))
end

-- Blocks at a cancellation point until cancelled.
function jobs.block(m)
  thread.msgsend(reply_to(m), "blocked")
  while true do socket.sleep(0.01) end
end

-- Waits for a message of its own, then answers.
function jobs.echo(m)
  local me = thread.self()
  local text
  repeat
    text = thread.msgrecv(me)
    if not text then socket.sleep(0.005) end
  until text
  thread.msgsend(reply_to(m), "echo:" .. text)
end

function jobs.fail()
  error("worker failure on purpose")
end

-- Loop bodies for the cancellation cases: make(m) returns the body; each
-- body is one call of the kind named by m.call (the blocking ones never
-- return).
local sys = require "c.sys"
local loops = {
  get_mac = function() return function() sys.get_mac("lo") end end,
  get_ipmask = function() return function() sys.get_ipmask("lo") end end,
  get_ifindex = function() return function() sys.get_ifindex("lo") end end,
  getifaddrs = function() return function() sys.getifaddrs() end end,
  get_route = function() return function() sys.get_route() end end,
  -- A name nobody has: every process's command line is read.
  pidof = function() return function() sys.pidof("vireo-nobody") end end,
  getpw = function() return function() sys.getpw(0) end end,
  lcmd_client = function(m) return function() sys.lcmd_client(m.dir, "sys", "status") end end,
  -- tmem_malloc without a size logs an error line, here to a file.
  set_log = function(m)
    return function()
      sys.set_log("error", m.log)
      sys.tmem_malloc()
    end
  end,
  sleep = function() return function() socket.sleep(3600) end end,
  select = function()
    local udp = assert(socket.udp())
    assert(udp:setsockname("127.0.0.1", 0))
    return function() socket.select({udp}, nil) end
  end,
  receive = function()
    local udp = assert(socket.udp())
    assert(udp:setsockname("127.0.0.1", 0))
    return function() udp:receive() end
  end,
  accept = function()
    local tcp = assert(socket.tcp())
    assert(tcp:bind("127.0.0.1", 0))
    assert(tcp:listen(4))
    return function() tcp:accept() end
  end,
  -- Lua code only: a loop that builds tables, and one that calls nothing.
  lua = function() return function() for i = 1, 1e6 do local t = {i} end end end,
  lua_tight = function() return function() for _ = 1, 1e9 do end end end,
  coroutine = function()
    return coroutine.wrap(function() while true do socket.sleep(3600) end end)
  end,
}

-- Says "looping" (to its own id) and runs the body of m.call until cancelled.
function jobs.loop(m)
  local body = loops[m.call](m)
  thread.msgsend(thread.self(), "looping")
  while true do body() end
end

-- Answers framed requests on <m.dir>/.__scli with {"result":0} until it
-- receives "quit"; says "serving" and "served" to m.reply_to.
function jobs.serve(m)
  local unix = require "socket.unix"
  local server = assert(unix.stream())
  assert(server:bind(m.dir .. "/.__scli"))
  assert(server:listen(32))
  server:settimeout(0.02)
  thread.msgsend(reply_to(m), "serving")
  while thread.msgrecv(thread.self()) ~= "quit" do
    local client = server:accept()
    if client then
      client:settimeout(10)
      local head = client:receive(4)
      if head and client:receive(string.unpack("=I4", head)) then
        local reply = '{"result":0}'
        client:send(string.pack("=I4", #reply) .. reply)
      end
      client:close()
    end
  end
  server:close()
  thread.msgsend(reply_to(m), "served")
end

return function(m, received) return jobs[m.job](m, received) end
