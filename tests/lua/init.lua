-- Test application for module tests: the "ut" personality calls
-- lcmd_unittest with the command line; every non-option argument is a test
-- file, run in this engine. The process ends with 0 only if all passed.
function lcmd_boot(tmppath, datapath) boot_args = {tmppath, datapath} end
function lcmd_init() end

-- Worker threads (c.thread) load this file too. Every message is kept in
-- order; {"subtype":"ut","action":"dofile","file":F, ...} then runs the chunk
-- of file F with the decoded message and the messages so far.
local received = {}
function lcmd_runmsg(msg)
  received[#received + 1] = msg
  local ok, m = pcall(require("cjson").decode, msg)
  if ok and type(m) == "table" and m.subtype == "ut" and m.action == "dofile" then
    return dofile(m.file)(m, received)
  end
end

function lcmd_unittest(...)
  local failed = 0
  for _, file in ipairs({...}) do
    if file:sub(1, 1) ~= "-" then
      local dir = file:match("^(.*)/[^/]*$") or "."
      package.path = dir .. "/?.lua;" .. package.path
      local ok, err = pcall(dofile, file)
      if not ok then
        print(("%s: %s"):format(file, tostring(err)))
        failed = failed + 1
      end
    end
  end
  io.stdout:flush()
  -- Closing the engine runs every finalizer and frees the whole Lua heap, so
  -- that LeakSanitizer sees native memory that a module failed to release.
  os.exit(failed == 0 and 0 or 1, true)
end
