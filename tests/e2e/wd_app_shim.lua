-- The example application, steered by the supervisor's end-to-end tests.
-- Loaded as init.lua after a first line that sets EXAMPLE to the example's
-- path. Each start appends the daemon's command line to
-- /tmp/.uci/daemon.argv and takes line N of /tmp/.uci/daemon.plan (N = this
-- start; the last line repeats): "serve" runs the example's main loop,
-- "exit N" ends the process with status N where the loop would start,
-- "hang" opens the request socket and then never serves it.
dofile(EXAMPLE)

local dir = "/tmp/.uci/"

local function lines(path)
  local list = {}
  local f = io.open(path)
  if f then
    for line in f:lines() do list[#list + 1] = line end
    f:close()
  end
  return list
end

local cmdline = assert(io.open("/proc/self/cmdline", "rb")):read("a")
local argv = {}
for word in cmdline:gmatch("([^%z]*)%z") do argv[#argv + 1] = word end
local log = assert(io.open(dir .. "daemon.argv", "a"))
log:write(table.concat(argv, " "), "\n")
log:close()

local plan = lines(dir .. "daemon.plan")
local action = plan[#lines(dir .. "daemon.argv")] or plan[#plan] or "serve"
local code = action:match("^exit (%d+)$")
if code then
  function lcmd_loop() os.exit(tonumber(code)) end
elseif action == "hang" then
  function lcmd_loop()
    local path = dir .. ".__scli"
    os.remove(path)
    local server = assert(require("socket.unix").stream())
    assert(server:bind(path))
    assert(server:listen(16))
    while true do require("socket.core").sleep(1) end
  end
end
