-- The application that docs/writing-an-application.md builds, whole.
-- It greets, squares numbers on a worker thread, serves the request socket
-- and the health probe, and asks the supervisor for an upgrade.
--   vireo-pack --version 1.0.0.1 init.lua init.bin   (then init.bin beside the daemon)
--   CLI_client hello greet '{"name":"world"}'

local cjson = require "cjson"
local unix = require "socket.unix"
local sys = require "c.sys"
local thread = require "c.thread"

local app = {tmp = nil, level = "fatal", ret_code = nil, master = nil}
local pending = {}   -- worker id -> connection waiting for its answer

---------------------------------------------------------------------------
-- 1. What the application answers: handlers[subtype][action](request)
--    returns the reply table (or nil and a worker id: answered later).
---------------------------------------------------------------------------
local handlers = {hello = {}, sys = {}, __svr_oper = {}, arch = {}, job = {}}

function handlers.hello.greet(req)
  if type(req.name) ~= "string" then return {result = -1, error = "greet needs a name"} end
  return {result = 0, greeting = "hello, " .. req.name}
end

-- The health probe: every 60 s the daemon sends it over the socket; four
-- unanswered ones in a row end the daemon with 128.
function handlers.sys.collect_memory()
  collectgarbage("collect")
  sys.malloc_trim()
  return {result = 0, memory_kb = math.floor(collectgarbage("count"))}
end

local LEVELS = {fatal = 1, error = 1, warn = 1, info = 1, debug = 1, trace = 1}
function handlers.sys.set_log(req)
  if not LEVELS[req.level] then return {result = -1, error = "unknown log level"} end
  sys.set_log(req.level, req.file)
  app.level = req.level
  return {result = 0, level = req.level}
end

function handlers.sys.status()
  return {result = 0, level = app.level, ret_code = app.ret_code,
          version = ("%d.%d.%d.%d"):format(sys.show_luav():byte(1, 4))}
end

-- Start messages and the previous run's exit status.
function handlers.arch.set_heid(req) app.heid = req.heid return {result = 0} end
function handlers.__svr_oper.set_ret_code(req)
  app.ret_code = math.tointeger(req.ret_code)
  return {result = 0}
end

-- Workers ask the main loop for its settings when they start.
function handlers.sys.get_conf_master_sync()
  return {subtype = "sys", action = "conf_master_sync", level = app.level}
end
function handlers.sys.conf_master_sync(req) app.master = req return {result = 0} end

-- Runs on the main loop: hands the work to a worker.
function handlers.hello.square(req)
  local n = math.tointeger(req.n)
  if not n then return {result = -1, error = "square needs an integer n"} end
  local id = thread.run(cjson.encode({subtype = "job", action = "square", n = n,
                                      reply_to = thread.self()}))
  if id == 0 then return {result = -1, error = "no worker"} end
  return nil, id
end

-- Runs on the worker: its whole job; the answer goes back through the queue.
function handlers.job.square(req)
  thread.msgsend(math.tointeger(req.reply_to), cjson.encode(
    {result = 0, worker = thread.self(), square = req.n * req.n, level = app.master and app.master.level}))
  return {result = 0}
end

-- The operator staged an upgrade in the temporary directory: ask the
-- supervisor to install it (131: a bundle, 130: an archive).
function handlers.sys.upgrade(req)
  local code = req.kind == "archive" and CENUM.APP_RETCODE_UPDATE or CENUM.APP_RETCODE_UPDATE_LUA
  app.exit_after_reply = code
  return {result = 0, exit = code}
end

local function dispatch(text)
  local ok, req = pcall(cjson.decode, text)
  if not ok or type(req) ~= "table" then return {result = -1, error = "not a JSON object"} end
  local subtype = type(req.subtype) == "string" and req.subtype:match("^[^:]*")
  local handler = subtype and handlers[subtype] and handlers[subtype][req.action]
  if not handler then return {result = -1, error = "unknown request"} end
  local ran, reply, worker = pcall(handler, req)
  if not ran then return {result = -1, error = tostring(reply)} end
  return reply, worker
end

---------------------------------------------------------------------------
-- 2. The request socket: a 4-byte length in native byte order, then the text,
--    both ways; one request per connection.
---------------------------------------------------------------------------
local function reply_to(conn, reply)
  local text = cjson.encode(reply)
  conn:send(string.pack("=I4", #text) .. text)
end

local function serve(conn)
  conn:settimeout(5)
  local head = conn:receive(4)
  if not head then return end
  local length = string.unpack("=I4", head)
  if length > 1024 * 1024 then return reply_to(conn, {result = -1, error = "too large"}) end
  local text = length > 0 and conn:receive(length) or ""
  if not text then return end
  local reply, worker = dispatch(text)
  if worker then pending[worker] = conn return true end
  reply_to(conn, reply)
end

local function answer_workers()
  for text in function() return thread.msgrecv(thread.self()) end do
    local answer = cjson.decode(text)
    local conn = pending[answer.worker]
    if conn then
      pending[answer.worker] = nil
      pcall(reply_to, conn, answer)
      conn:close()
    end
  end
end

---------------------------------------------------------------------------
-- 3. The entry points.
---------------------------------------------------------------------------
function lcmd_boot(tmppath, datapath) app.tmp, app.data = tmppath, datapath end

function lcmd_init(config_path, ...)
  for _, message in ipairs({...}) do
    if message ~= "" then dispatch(message) end
  end
end

function lcmd_runmsg(message)
  local reply = dispatch(message)
  if reply == nil then return nil, "only through the main loop" end
  if reply.result ~= 0 then return nil, reply.error end
  return cjson.encode(reply)
end

function lcmd_loop()
  local path = app.tmp .. "/.__scli"
  os.remove(path)
  local server = assert(unix.stream())
  assert(server:bind(path))
  assert(server:listen(16))
  server:settimeout(0.1)
  while true do
    local conn = server:accept()
    if conn then
      local ok, waiting = pcall(serve, conn)
      if not (ok and waiting) then conn:close() end
      if app.exit_after_reply then os.exit(app.exit_after_reply) end
    end
    answer_workers()
  end
end

function lcmd_errhandle(err) return debug.traceback(tostring(err), 2) end

---------------------------------------------------------------------------
-- 4. Unit tests: "ut" calls this with its arguments; the exit status is the
--    verdict.
---------------------------------------------------------------------------
function lcmd_unittest(...)
  local cases = {
    {'{"subtype":"hello","action":"greet","name":"ut"}', "greeting", "hello, ut"},
    {'{"subtype":"hello","action":"greet"}', "result", -1},
    {'{"subtype":"sys","action":"collect_memory"}', "result", 0},
    {'{"subtype":"sys","action":"set_log","level":"loud"}', "result", -1},
    {'{"subtype":"nope","action":"x"}', "result", -1},
  }
  local failed = 0
  for _, c in ipairs(cases) do
    local got = dispatch(c[1])[c[2]]
    if got ~= c[3] then failed = failed + 1 end
    print(("%s %s"):format(got == c[3] and "ok  " or "FAIL", c[1]))
  end
  print(("%d passed, %d failed"):format(#cases - failed, failed))
  os.exit(failed == 0 and 0 or 1)
end
