-- Minimal assert-style test helpers for module tests.
--   local T = require "testlib"
--   T.case("name", function() T.eq(actual, expected) end)
--   T.run()   -- raises if any case failed
local T = {}
local cases = {}

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function T.case(name, fn) cases[#cases + 1] = {name = name, fn = fn} end

function T.eq(actual, expected, what)
  if actual ~= expected then
    error(("%sexpected %s, got %s"):format(what and (what .. ": ") or "",
      show(expected), show(actual)), 2)
  end
end

function T.check(cond, what)
  if not cond then error("check failed: " .. (what or "?"), 2) end
end

-- Calls f(...) and requires an error whose text contains `text` (plain).
function T.checkerr(text, f, ...)
  local ok, err = pcall(f, ...)
  if ok then error("expected an error containing " .. show(text), 2) end
  if not tostring(err):find(text, 1, true) then
    error(("error %s does not contain %s"):format(show(err), show(text)), 2)
  end
end

-- Number of values returned (nothing vs. nil matters in this API).
function T.count(...) return select("#", ...) end

-- A fresh temporary directory (removed by the caller if it cares).
function T.tmpdir()
  local p = io.popen("mktemp -d")
  local dir = p:read("l")
  p:close()
  return dir
end

function T.run()
  local passed, failed = 0, 0
  for _, c in ipairs(cases) do
    local ok, err = xpcall(c.fn, debug.traceback)
    if ok then
      passed = passed + 1
      print("ok   " .. c.name)
    else
      failed = failed + 1
      print("FAIL " .. c.name .. ": " .. tostring(err))
    end
  end
  print(("%d passed, %d failed"):format(passed, failed))
  cases = {}
  if failed > 0 then error(failed .. " case(s) failed", 0) end
end

return T
