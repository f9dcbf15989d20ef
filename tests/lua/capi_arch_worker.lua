-- Worker side of the c.capi and c.arch tests: runs in a worker's own engine, started
-- with {"subtype":"ut","action":"dofile","file":<this file>,"rounds":..,
-- "reply_to":..}. Reads the device record and the identity many times and
-- reports "ok" or the first wrong value through the queue.
local capi = require "c.capi"
local arch = require "c.arch"
local thread = require "c.thread"

local function check(m)
  for _ = 1, math.tointeger(m.rounds) do
    local t = capi.getucdevinfo()
    if not t then return "no record" end
    if t.szDeviceLanMac ~= m.lan then return "szDeviceLanMac " .. t.szDeviceLanMac end
    if not t[m.station] or t[m.station].szStaName ~= "later" then return "station" end
    local id = arch.init()
    if not id or id.sn ~= m.sn then return "sn " .. tostring(id and id.sn) end
    if id.get_pppoe() ~= m.pppoe then return "pppoe" end
  end
  return "ok"
end

return function(m)
  local ok, result = pcall(check, m)
  thread.msgsend(math.tointeger(m.reply_to), ok and result or tostring(result))
end
