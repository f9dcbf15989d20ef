-- Example application for vireo-dpi-inner.
--
-- The daemon loads this file (or init.bin, the same code packed with
-- vireo-pack), then calls the lcmd_* entry points below. The main loop
-- serves the local request socket ".__scli" in the temporary directory:
-- each connection carries one request and one reply, each framed as a
-- 4-byte length in native byte order followed by the text (JSON).
--
-- Try it with CLI_client:  CLI_client help
--                          CLI_client sys status
--                          CLI_client sys set_log '{"level":"debug"}'
--                          CLI_client sys worker '{"value":7}'

local cjson = require "cjson"
local unix = require "socket.unix"
local csys = require "c.sys"
local ctime = require "c.time"
local carch = require "c.arch"
local cthread = require "c.thread"

local MAX_REQUEST = 1024 * 1024   -- larger requests are refused
local CLIENT_TIMEOUT = 5          -- seconds a client may take to send its request
local WORKER_TIMEOUT = 30         -- seconds a client waits for a worker's answer
local POLL_INTERVAL = 0.1         -- the loop looks at the queue this often

-- What the application knows about itself; `sys status` reports it.
local state = {
  tmppath = nil,
  datapath = nil,
  config = nil,
  log_level = "fatal",
  ret_code = nil,        -- exit status of the previous run (set_ret_code)
  heid = nil,
  started = nil,         -- monotonic seconds at lcmd_boot
  requests = 0,
  master = nil,          -- on a worker thread: the main loop's settings
}

local LOG_LEVELS = {fatal = true, error = true, warn = true, info = true, debug = true,
                    trace = true}

-- Connections waiting for a worker's answer: pending[worker id] =
-- {conn = connection, deadline = monotonic seconds}.
local pending = {}

local function monotonic_seconds()
  local s, ns = ctime.get_uptime("MONOTONIC")
  return s + ns / 1e9
end

local function bundle_version()
  local v = csys.show_luav()
  return ("%d.%d.%d.%d"):format(v:byte(1, 4))
end

---------------------------------------------------------------------------
-- Request handlers: handlers[subtype][action] = {help = text, run = fn}.
-- run(request) returns the reply table.
---------------------------------------------------------------------------
local handlers = {sys = {}, __svr_oper = {}, arch = {}}

handlers.sys.status = {
  help = "uptime, log level, bundle version, previous exit status, memory in use",
  run = function()
    return {
      result = 0,
      uptime = math.floor(monotonic_seconds() - state.started),
      log_level = state.log_level,
      bundle_version = bundle_version(),
      ret_code = state.ret_code,
      memory_kb = math.floor(collectgarbage("count")),
      requests = state.requests,
    }
  end,
}

handlers.sys.collect_memory = {
  help = "run a full garbage collection and return freed heap to the system",
  run = function()
    collectgarbage("collect")
    csys.malloc_trim()
    return {result = 0, memory_kb = math.floor(collectgarbage("count"))}
  end,
}

handlers.sys.set_log = {
  help = 'set the log level (and file): {"level":"info", "file":"/tmp/app.log"}',
  run = function(req)
    if type(req.level) ~= "string" then
      return {result = -1, error = "set_log needs a string member level"}
    end
    -- The daemon ignores a name it does not know: say so instead of
    -- reporting the level as set.
    if not LOG_LEVELS[req.level] then
      return {result = -1, error = ("unknown log level %q: fatal, error, warn, info, debug or trace")
        :format(req.level)}
    end
    csys.set_log(req.level, type(req.file) == "string" and req.file or nil)
    state.log_level = req.level
    return {result = 0, log_level = req.level}
  end,
}

handlers.sys.get_conf_master_sync = {
  help = "settings a worker thread takes over from the main loop",
  run = function()
    return {subtype = "sys", action = "conf_master_sync", log_level = state.log_level,
            heid = state.heid}
  end,
}

-- Worker threads load this same file into an engine of their own. Before
-- their start message they receive set_log and, once the main loop runs,
-- the reply to get_conf_master_sync, which arrives here.
handlers.sys.conf_master_sync = {
  help = "(worker threads) take over the main loop's settings",
  run = function(req)
    state.master = {log_level = req.log_level, heid = req.heid}
    return {result = 0}
  end,
}

-- Runs on the main loop: starts a worker; the client gets its answer later,
-- when the worker has posted it to the main loop's queue (see lcmd_loop).
handlers.sys.worker = {
  help = 'square a number on a worker thread: {"value":7}',
  run = function(req)
    local value = tonumber(req.value)
    if not value then return {result = -1, error = "worker needs a number member value"} end
    local id = cthread.run(cjson.encode({subtype = "worker", action = "square", value = value,
                                         reply_to = cthread.self()}))
    if id == 0 then return {result = -1, error = "no worker thread could be started"} end
    return nil, id
  end,
}

-- Runs on the worker: its whole job. The answer goes back through the queue.
handlers.worker = {}
handlers.worker.square = {
  help = "(worker threads) the job that sys worker starts",
  run = function(req)
    local answer = {result = 0, worker = cthread.self(), value = req.value,
                    square = req.value * req.value, master = state.master}
    -- JSON numbers decode as floats; queue ids must be integers.
    cthread.msgsend(math.tointeger(req.reply_to), cjson.encode(answer))
    return {result = 0}
  end,
}

handlers.__svr_oper.set_ret_code = {
  help = "the daemon reports the exit status of the previous run",
  run = function(req)
    state.ret_code = math.tointeger(req.ret_code)
    return {result = 0}
  end,
}

handlers.arch.set_heid = {
  help = "the daemon names the hardware environment",
  run = function(req)
    state.heid = req.heid
    return {result = 0}
  end,
}

handlers.arch.info = {
  help = "the device identity from the operator library: sn, mac, oui, int_ver, pppoe",
  run = function()
    local id = carch.init()
    if not id then
      return {result = -1, error = "the device-information library gave no record"}
    end
    return {result = 0, sn = id.sn, oui = id.oui, int_ver = id.int_ver, pppoe = id.get_pppoe(),
            mac = ("%02X:%02X:%02X:%02X:%02X:%02X"):format(id.mac:byte(1, 6))}
  end,
}

-- Lists "subtype action: what it does", filtered by the optional members
-- subtype and name ("CLI_client help sys status").
local function help(req)
  local list = {}
  for subtype, actions in pairs(handlers) do
    if req.subtype == nil or req.subtype == subtype then
      for action, h in pairs(actions) do
        if req.name == nil or req.name == action then
          list[#list + 1] = ("%s %s: %s"):format(subtype, action, h.help)
        end
      end
    end
  end
  table.sort(list)
  return {result = 0, help = list}
end

-- Turns one request text into a reply table; never raises. A handler that
-- hands its work to a worker returns nil and the worker's id instead.
local function dispatch(text)
  local ok, req = pcall(cjson.decode, text)
  if not ok or type(req) ~= "table" then
    return {result = -1, error = "request is not a JSON object"}
  end
  if req.action == "help" then return help(req) end
  -- "subtype:type" is allowed on the command line; the type is not used here.
  local subtype = type(req.subtype) == "string" and req.subtype:match("^[^:]*") or nil
  local h = subtype and handlers[subtype] and handlers[subtype][req.action]
  if not h then
    return {result = -1, error = ("unknown request: subtype %s, action %s"):format(
      tostring(req.subtype), tostring(req.action))}
  end
  local ran, reply, worker = pcall(h.run, req)
  if not ran then return {result = -1, error = tostring(reply)} end
  return reply, worker
end

---------------------------------------------------------------------------
-- The local request socket.
---------------------------------------------------------------------------
local function send_reply(conn, reply)
  local out = cjson.encode(reply)
  conn:send(string.pack("=I4", #out) .. out)
end

-- Serves one request; true when the connection now waits for a worker (it
-- then stays open).
local function serve_connection(conn)
  conn:settimeout(CLIENT_TIMEOUT)
  local head = conn:receive(4)
  if not head then return end
  local length = string.unpack("=I4", head)
  local text = ""
  if length > MAX_REQUEST then
    text = nil
  elseif length > 0 then
    text = conn:receive(length)
    if not text then return end
  end
  state.requests = state.requests + 1
  if not text then return send_reply(conn, {result = -1, error = "request too large"}) end
  local reply, worker = dispatch(text)
  if worker then
    pending[worker] = {conn = conn, deadline = monotonic_seconds() + WORKER_TIMEOUT}
    return true
  end
  send_reply(conn, reply)
end

-- Answers the clients whose workers have posted to the main loop's queue, and
-- those that waited too long.
local function answer_pending()
  local me = cthread.self()
  for text in function() return cthread.msgrecv(me) end do
    local ok, answer = pcall(cjson.decode, text)
    local worker = ok and type(answer) == "table" and math.tointeger(answer.worker)
    local waiting = worker and pending[worker]
    if waiting then
      pending[worker] = nil
      pcall(send_reply, waiting.conn, answer)
      waiting.conn:close()
    end
  end
  local now = monotonic_seconds()
  for worker, waiting in pairs(pending) do
    if now > waiting.deadline then
      pending[worker] = nil
      pcall(send_reply, waiting.conn, {result = -1, error = "the worker did not answer"})
      waiting.conn:close()
    end
  end
end

local function listen(path)
  os.remove(path)  -- a socket left by the previous run
  local server = assert(unix.stream())
  assert(server:bind(path))
  assert(server:listen(16))
  return server
end

---------------------------------------------------------------------------
-- Entry points called by the daemon.
---------------------------------------------------------------------------
function lcmd_boot(tmppath, datapath)
  state.tmppath, state.datapath = tmppath, datapath
  state.started = monotonic_seconds()
end

-- The configuration path, then the start messages (set_log, "", set_heid).
function lcmd_init(config, ...)
  state.config = config
  for _, message in ipairs({...}) do
    if message ~= "" then dispatch(message) end
  end
  return nil  -- a string here would be an error text and fail the start
end

-- Direct messages before the main loop runs; returns reply, error text.
function lcmd_runmsg(message)
  local reply = dispatch(message)
  if not reply then return nil, "answered through the main loop only" end
  if reply.result == -1 then return nil, reply.error end
  return cjson.encode(reply), nil
end

function lcmd_loop()
  local server = listen(state.tmppath .. "/.__scli")
  server:settimeout(POLL_INTERVAL)  -- so that workers' answers are not kept waiting
  while true do
    local conn = server:accept()
    if conn then
      -- A broken client must not stop the loop.
      local ok, result = pcall(serve_connection, conn)
      if not ok then print("request failed: " .. tostring(result)) end
      if result ~= true then conn:close() end
    end
    answer_pending()
  end
end

function lcmd_errhandle(err)
  return debug.traceback(tostring(err), 2)
end

-- The "ut" personality: checks of the dispatcher; options are skipped.
function lcmd_unittest(...)
  state.started = monotonic_seconds()
  local checks = {
    {'{"action":"help"}', 0},
    {'{"subtype":"sys","action":"status"}', 0},
    {'{"subtype":"sys:x","action":"collect_memory"}', 0},
    {'{"subtype":"arch","action":"info"}', 0},
    {'{"subtype":"sys","action":"nope"}', -1},
    {'{"subtype":"sys","action":"set_log","level":"verbose"}', -1},
    {'not json', -1},
  }
  local failed = 0
  for _, c in ipairs(checks) do
    local result = dispatch(c[1]).result
    print(("%s %s"):format(result == c[2] and "ok  " or "FAIL", c[1]))
    if result ~= c[2] then failed = failed + 1 end
  end
  print(("arguments: %s"):format(table.concat({...}, " ")))
  os.exit(failed == 0 and 0 or 1)
end
