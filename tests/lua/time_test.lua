-- c.time reads system clocks.
local T = require "testlib"
local ctime = require "c.time"

-- Seconds as a float, so clocks can be compared with a tolerance.
local function uptime(...)
  local s, ns = ctime.get_uptime(...)
  T.eq(math.type(s), "integer")
  T.eq(math.type(ns), "integer")
  T.check(ns >= 0 and ns < 1000000000, "nanoseconds in range")
  return s + ns / 1e9
end

T.case("clock choice", function()
  local raw = uptime()
  T.check(raw > 0, "raw monotonic is running")
  -- Anything but the three names falls back to the raw monotonic clock,
  -- far from the wall clock that "REALTIME" would have given.
  for _, args in ipairs({{"REALTIME"}, {"BOOTTIME", 1}, {42}, {"monotonic"}}) do
    local t = uptime(table.unpack(args))
    T.check(math.abs(t - raw) < 5, "raw clock for " .. tostring(args[1]))
  end
  T.check(math.abs(uptime("MONOTONIC") - raw) < 5, "MONOTONIC")
  T.check(uptime("BOOTTIME") >= uptime("MONOTONIC") - 1, "BOOTTIME counts suspend too")
end)

T.case("gettimeofday is the wall clock", function()
  local s, us = ctime.gettimeofday()
  T.check(math.abs(s - os.time()) <= 2, "seconds near os.time")
  T.check(us >= 0 and us < 1000000, "microseconds in range")
end)

T.run()
