-- c.capi and c.arch over the device-information stand-in.
-- Without a fixture the stand-in reads the running host; the fixture cases
-- pin exact records. CTest points INFORMGETDATA_FIXTURE and
-- INFORMGETDATA_COUNTS into the build tree for this test; each case writes
-- the fixture it needs and the stand-in reads it anew on every call.
local T = require "testlib"
local capi = require "c.capi"
local arch = require "c.arch"
local sys = require "c.sys"
local cjson = require "cjson"

local fixture_path = os.getenv("INFORMGETDATA_FIXTURE")
local counts_path = os.getenv("INFORMGETDATA_COUNTS")
-- Both files may be left over from an earlier run.
if fixture_path then os.remove(fixture_path) end
if counts_path then os.remove(counts_path) end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("a")
  f:close()
  return text
end

local function keys(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- The stand-in's call counts as a table (all 0 before the first call).
local function counts()
  local c = {gets = 0, records = 0, releases = 0, unknown_releases = 0}
  for k, v in (read_file(counts_path) or ""):gmatch("(%w[%w_]*)=(%d+)") do c[k] = tonumber(v) end
  return c
end

-- Calls fn() and checks that every record handed out meanwhile went back
-- exactly once. Returns fn's results.
local function released(fn, calls, records)
  local before = counts()
  local results = table.pack(fn())
  local after = counts()
  T.eq(after.gets - before.gets, calls, "library calls")
  T.eq(after.records - before.records, records, "records handed out")
  T.eq(after.releases - before.releases, records, "records given back")
  T.eq(after.unknown_releases, 0, "releases of unknown handles")
  return table.unpack(results, 1, results.n)
end

local DEVICE_KEYS = 14  -- device fields without stations

-- ---------------------------------------------------------------------------
-- The running host (no fixture).

-- MAC text of the interface of the IPv4 default route, or nil.
local function default_route_mac()
  local route = read_file("/proc/net/route") or ""
  for ifname, dst, mask in route:gmatch("\n(%S+)%s+(%x+)%s+%x+%s+%x+%s+%d+%s+%d+%s+%d+%s+(%x+)") do
    if dst == "00000000" and mask == "00000000" then
      local address = read_file("/sys/class/net/" .. ifname .. "/address")
      return address and address:match("^(%S+)"):upper(), ifname
    end
  end
end

T.case("the host's identity and counters", function()
  local t = released(capi.getucdevinfo, 1, 1)
  T.eq(type(t), "table")
  local mac, ifname = default_route_mac()
  if mac then
    T.eq(t.szDeviceMac, mac, "MAC of " .. ifname)
  else
    print("skipped: no IPv4 default route, device MAC not compared")
  end
  T.check(t.szDeviceMac:match("^%x%x:%x%x:%x%x:%x%x:%x%x:%x%x$"), t.szDeviceMac)
  for _, k in ipairs({"onlineTime", "recvTraffic", "sendTraffic", "sendSpeed", "recvSpeed",
                      "cpuRate", "memRate", "StaInfoNum"}) do
    T.check(t[k]:match("^%d+$"), k .. " = " .. t[k])
  end
  T.check(tonumber(t.onlineTime) > 0, "onlineTime")
  T.check(tonumber(t.cpuRate) <= 100 and tonumber(t.memRate) <= 100, "rates")
  T.eq(t.ponTXPower, "0.0")
  T.eq(t.ponRXPower, "0.0")
  T.eq(t.ponTemperature, "0.0")
  T.check(t.szDeviceLanMac == ",,," or t.szDeviceLanMac:match("^%x%x:[%x:,]+%x$"),
          t.szDeviceLanMac)
  local stations = 0
  for k, v in pairs(t) do
    if type(v) == "table" then
      stations = stations + 1
      T.eq(v.szStaMac, k, "station key")
      T.check(v.szStaIP:match("^%d+%.%d+%.%d+%.%d+$"), v.szStaIP)
    end
  end
  T.check(stations <= tonumber(t.StaInfoNum), "stations")

  local id = released(arch.init, 1, 1)
  T.eq(id.sn, (t.szDeviceMac:gsub(":", "")))
  local raw = t.szDeviceMac:gsub("(%x%x):?", function(h) return string.char(tonumber(h, 16)) end)
  T.eq(id.mac, raw)
  T.eq(released(id.get_pppoe, 1, 1), "")
end)

if not fixture_path or not counts_path then
  print("skipped: fixture cases need INFORMGETDATA_FIXTURE and INFORMGETDATA_COUNTS "
        .. "(CTest sets them)")
  T.run()
  return
end

-- ---------------------------------------------------------------------------
-- Fixtures.

local function write_fixture(value)
  local f = assert(io.open(fixture_path, "wb"))
  f:write(type(value) == "string" and value or cjson.encode(value))
  f:close()
end

-- Log lines written while fn runs (level warn and up).
local function logged(fn)
  local dir = T.tmpdir()
  local file = dir .. "/log.txt"
  sys.set_log("warn", file)
  local results = table.pack(pcall(fn))
  sys.set_log("fatal")
  local text = read_file(file) or ""
  os.execute("rm -rf " .. dir)
  if not results[1] then error(results[2], 0) end
  local lines = {}
  for line in text:gmatch("[^\n]*\n") do lines[#lines + 1] = line:gsub("^%[[^]]*%]", "") end
  return lines, table.unpack(results, 2, results.n)
end

local function full_width(n, c) return string.rep(c, n) end

local station_a = {
  StaOnlineTime = -12, szStaName = full_width(32, "n"), pszStaType = "phone",
  szStaMac = "A0:B1:C2:D3:E4:F5", szStaIP = "192.168.100.200", szStaBrand = "Brand",
  szStaOS = full_width(66, "o"), StaWIFIIntensity = -61, StaSpeed = 300,
  StaRecvTraffic = "18446744073709551615", StaSendTraffic = 4294967296, status = 1,
  szRadioType = "5G", szWifiProtocol = "802.11ax", connectionType = 2, usBandwidth = 10,
  dsBandwidth = 20, usGuaranteeBandwidth = 3, dsGuaranteeBandwidth = 4, upSpeed = 2147483647,
  downSpeed = -2147483648,
}

local device = {
  pppoe = full_width(64, "p"), ponTXPower = -3.14, ponRXPower = 7,
  szDeviceMac = "00:1A:2B:3C:4D:5E",
  onlineTime = 86400, recvTraffic = "18446744073709551615", sendTraffic = 0,
  sendSpeed = "9007199254740993", recvSpeed = 1000, cpuRate = 12, memRate = -1,
  szDeviceLanMac = {"AA:BB:CC:DD:EE:01", "", "aa:bb:cc:dd:ee:03", "AA:BB:CC:DD:EE:04"},
  ponTemperature = 45.67, stations = {station_a},
}

T.case("every field rendered as text", function()
  write_fixture(device)
  local t = released(capi.getucdevinfo, 1, 1)
  local expected = {
    pppoe = device.pppoe, ponTXPower = "-3.1", ponRXPower = "7.0",
    szDeviceMac = "00:1A:2B:3C:4D:5E", onlineTime = "86400",
    recvTraffic = "18446744073709551615", sendTraffic = "0", sendSpeed = "9007199254740993",
    recvSpeed = "1000", cpuRate = "12", memRate = "-1",
    szDeviceLanMac = "AA:BB:CC:DD:EE:01,AA:BB:CC:DD:EE:03,AA:BB:CC:DD:EE:04",
    ponTemperature = "45.7", StaInfoNum = "1",
  }
  for k, v in pairs(expected) do T.eq(t[k], v, k) end
  T.eq(keys(t), DEVICE_KEYS + 1, "fields and one station")
  local s = t["A0:B1:C2:D3:E4:F5"]
  local expected_station = {
    StaOnlineTime = "-12", szStaName = station_a.szStaName, pszStaType = "phone",
    szStaMac = "A0:B1:C2:D3:E4:F5", szStaIP = "192.168.100.200", szStaBrand = "Brand",
    szStaOS = station_a.szStaOS, StaWIFIIntensity = "-61", StaSpeed = "300",
    StaRecvTraffic = "18446744073709551615", StaSendTraffic = "4294967296", status = "1",
    szRadioType = "5G", szWifiProtocol = "802.11ax", connectionType = "2", usBandwidth = "10",
    dsBandwidth = "20", usGuaranteeBandwidth = "3", dsGuaranteeBandwidth = "4",
    upSpeed = "2147483647", downSpeed = "-2147483648",
  }
  for k, v in pairs(expected_station) do T.eq(s[k], v, "station " .. k) end
  T.eq(keys(s), 21, "station fields")
  for _, v in pairs(t) do
    if type(v) ~= "table" then T.eq(type(v), "string") end
  end
end)

T.case("identity from 00:1A:2B:3C:4D:5E", function()
  write_fixture(device)
  local id = released(arch.init, 1, 1)
  T.eq(id.sn, "001A2B3C4D5E")
  T.eq(id.mac, "\x00\x1A\x2B\x3C\x4D\x5E")
  T.eq(id.oui, "corvina_ZTR00K-B")
  T.eq(id.int_ver, "2.3.4.5")
  T.eq(keys(id), 5, "identity fields")
  T.eq(released(id.get_pppoe, 1, 1), device.pppoe, "full-width account")
  write_fixture({pppoe = "user@isp"})
  T.eq(released(id.get_pppoe, 1, 1), "user@isp", "read anew")
end)

T.case("LAN MAC list is built afresh", function()
  local A, B, C = "02:00:00:00:00:0A", "02:00:00:00:00:0B", "02:00:00:00:00:0C"
  local steps = {  -- in order: a later call with fewer addresses keeps nothing
    {{A, A, A, A}, table.concat({A, A, A, A}, ",")},
    {{"", "", "", ""}, ",,,"},
    {{"", B, "", C}, B .. "," .. C},
    {{}, ",,,"},
    {{A}, A},
    {{"", "", "", C}, C},
  }
  for i, step in ipairs(steps) do
    write_fixture({szDeviceLanMac = step[1]})
    T.eq(released(capi.getucdevinfo, 1, 1).szDeviceLanMac, step[2], "step " .. i)
  end
end)

T.case("stations: count without array, duplicates, keys", function()
  write_fixture({StaInfoNum = 3, stations = cjson.null})
  local t = released(capi.getucdevinfo, 1, 1)
  T.eq(t.StaInfoNum, "3")
  T.eq(keys(t), DEVICE_KEYS, "no station entries")

  local M, N = "00:00:5E:00:53:01", "00:00:5E:00:53:02"
  write_fixture({stations = {{szStaMac = M, szStaName = "first"},
                             {szStaMac = N, szStaName = "other"},
                             {szStaMac = M, szStaName = "second"}}})
  t = released(capi.getucdevinfo, 1, 1)
  T.eq(t.StaInfoNum, "3")
  T.eq(keys(t), DEVICE_KEYS + 2, "two distinct stations")
  T.eq(t[M].szStaName, "second", "the later one stays")
  T.eq(t[N].szStaName, "other")

  write_fixture({StaInfoNum = 1, stations = {{szStaMac = M}, {szStaMac = N}}})
  t = released(capi.getucdevinfo, 1, 1)
  T.check(t[M] and not t[N], "only StaInfoNum records are read")
end)

T.case("library failures", function()
  write_fixture(device)
  local id = arch.init()
  local failures = {  -- fixture, status in the log, records handed out
    {{status = 5}, 5, 1},
    {{status = -7, record = false}, -7, 0},
    {{status = 0, record = false}, 0, 0},
    {"not json", -1, 0},
  }
  for _, f in ipairs(failures) do
    local what = "status " .. f[2]
    write_fixture(f[1])
    local lines, n, t = logged(function()
      return released(function() return T.count(capi.getucdevinfo()), capi.getucdevinfo() end, 2,
                      2 * f[3])
    end)
    T.eq(n, 1, what .. ": one result")
    T.eq(t, nil, what)
    local line = ("[op_getdeviceinfo]: end operator Interface: InformGetData_func, ret: %d\n")
        :format(f[2])
    T.eq(#lines, 6, what .. ": log lines")
    T.eq(lines[1], "[warn][op_getdeviceinfo]: start operator Interface: InformGetData_func\n")
    T.eq(lines[2], "[warn]" .. line)
    T.eq(lines[3], ("[error][op_getdeviceinfo]: call InformGetData_func failed, ret: %d\n")
        :format(f[2]))

    lines, n = logged(function()
      return released(function() return T.count(arch.init()) end, 1, f[3])
    end)
    T.eq(n, 0, what .. ": init returns nothing")
    T.eq(lines[1], "[error][larch_init]: failed to get sn from InformGetData_func\n", what)
    T.eq(#lines, 1, what .. ": init log lines")

    lines, n = logged(function() return released(id.get_pppoe, 1, f[3]) end)
    T.eq(n, "", what .. ": get_pppoe")
    T.eq(#lines, 0, what .. ": get_pppoe logs nothing")
  end
  os.remove(fixture_path)
end)

T.case("worker engines read at the same time", function()
  local thread = require "c.thread"
  local socket = require "socket.core"
  local M = "00:00:5E:00:53:01"
  write_fixture({szDeviceMac = "00:1A:2B:3C:4D:5E", pppoe = "acct",
                 szDeviceLanMac = {"", "02:00:00:00:00:0B"},
                 stations = {{szStaMac = M, szStaName = "earlier"},
                             {szStaMac = M, szStaName = "later"}}})
  local before = counts()
  local me = thread.self()
  local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
  local job = cjson.encode({subtype = "ut", action = "dofile",
                            file = here .. "/capi_arch_worker.lua",
                            rounds = 50, reply_to = me, lan = "02:00:00:00:00:0B", station = M,
                            sn = "001A2B3C4D5E", pppoe = "acct"})
  local workers = 4
  for _ = 1, workers do T.check(thread.run(job) > 0, "worker started") end
  -- The main engine reads too while the workers run.
  for _ = 1, 50 do T.eq(capi.getucdevinfo()[M].szStaName, "later") end
  local reports, deadline = {}, socket.gettime() + 60  -- a bound, not a timing check
  while #reports < workers and socket.gettime() < deadline do
    local text = thread.msgrecv(me)
    if text then reports[#reports + 1] = text else socket.sleep(0.005) end
  end
  T.eq(#reports, workers, "reports")
  for _, r in ipairs(reports) do T.eq(r, "ok", "worker") end
  local after = counts()
  local calls = workers * 50 * 3 + 50
  T.eq(after.records - before.records, calls, "records handed out")
  T.eq(after.releases - before.releases, calls, "records given back")
  T.eq(after.unknown_releases, 0)
  os.remove(fixture_path)
end)

T.run()
