-- "pcap": time conversions, argument forms and the module's shape run
-- anywhere; real captures on a veth pair run inside the private network
-- namespace of tests/e2e/test_packet_netns.py (skipped visibly elsewhere).
local T = require "testlib"
local V = require "vethlib"
local pcap = require "pcap"

-- libpcap is opened by the first open_live: an engine that never captures
-- never maps it. This case must run before any other opens a capture.
T.case("libpcap is mapped from the first open_live on, not before", function()
  local function mapped()
    local f = assert(io.open("/proc/self/maps"))
    local maps = f:read("a")
    f:close()
    return maps:find("/libpcap[^/\n]*%.so") ~= nil
  end
  T.eq(mapped(), false, "libpcap mapped before any capture")
  pcap.open_live("nosuchdev0")
  T.eq(mapped(), true, "libpcap mapped after open_live")
end)

T.case("module table, version text and metatables", function()
  T.eq(pcap._LIB_VERSION, "libpcap depends on os lib")
  T.check(pcap.open_live_immediate == pcap.open_live, "open_live_immediate is open_live")
  for _, name in ipairs({"wt.pcap", "wt.pcap_dumper"}) do
    local mt = debug.getregistry()[name]
    T.eq(type(mt), "table", name)
    T.check(mt.__index == mt, name .. " is its own __index")
  end
  local mt = debug.getregistry()["wt.pcap"]
  for _, m in ipairs({"__gc", "close", "set_filter", "getfd", "next"}) do
    T.eq(type(mt[m]), "function", m)
  end
  T.eq(debug.getregistry()["wt.pcap_dumper"].close, nil, "dumper has no methods")
end)

T.case("tv2secs and secs2tv", function()
  local tv2secs = {
    {1, 500000, 1.5},
    {0, 0, 0.0},
    {-1, -250000, -1.25},
    {1.9, 500000.7, 1.5},          -- each part truncated toward zero
    {-1.9, 0, -1.0},
  }
  for _, c in ipairs(tv2secs) do
    local r = pcap.tv2secs(c[1], c[2])
    T.eq(math.type(r), "float", "tv2secs type")
    T.eq(r, c[3], ("tv2secs(%s, %s)"):format(c[1], c[2]))
  end
  local secs2tv = {
    {1.25, 1, 250000},
    {-1.25, -1, -250000},
    {0.0078125, 0, 7812},          -- fraction exactly 0.5 us: not rounded
    {-0.0078125, 0, -7812},
    {1.0000017, 1, 2},             -- 1.7 us: more than one half rounds up
    {-1.0000017, -1, -1},          -- negative fractions never round
    {3.9999997, 3, 1000000},       -- no carry into the seconds
    {42, 42, 0},
  }
  for _, c in ipairs(secs2tv) do
    local s, us = pcap.secs2tv(c[1])
    T.eq(math.type(s), "float", "seconds type")
    T.eq(math.type(us), "float", "microseconds type")
    T.eq(s, c[2], ("secs2tv(%.17g) seconds"):format(c[1]))
    T.eq(us, c[3], ("secs2tv(%.17g) microseconds"):format(c[1]))
  end
  T.checkerr("number expected", pcap.tv2secs, 1)
  T.checkerr("number expected", pcap.secs2tv, "x")
end)

T.case("open_live argument forms raise standard errors", function()
  T.checkerr("bad argument #1", pcap.open_live, {})
  T.checkerr("number has no integer representation", pcap.open_live, "lo", 1.5)
  T.checkerr("bad argument #4", pcap.open_live, "lo", 0, false, "x")
end)

T.case("open_live of a missing device: nil and libpcap's text", function()
  local h, err = pcap.open_live("nosuchdev0")
  T.eq(h, nil)
  T.eq(type(err), "string")
  T.check(err:find("nosuchdev0: ", 1, true) == 1, err)
  -- Without the privilege to capture, libpcap's text is about that instead.
  if V.pair() then T.check(err:find("No such device", 1, true), err) end
end)

T.case("capture of a raw IP send: exact bytes, timestamp text, wire length", function()
  V.with_pair("capture", function(tx, rx)
    local h = V.capture(rx)
    local packet = V.udp_packet("hello vireo")
    T.eq(require("c.socket").raw_iudp_send(packet, V.DST, V.PORT), true, "sent")
    local data, ts, len = V.receive(h)
    local frame = V.ether(rx.mac, tx.mac, packet)
    T.eq(data, frame, "captured bytes")
    T.eq(len, #frame, "wire length")
    T.eq(math.type(len), "integer")
    T.eq(type(ts), "string")
    T.check(ts:match("^%d+%.%d%d%d%d%d%d$"), "timestamp " .. ts)
    T.check(math.abs(tonumber(ts) - os.time()) < 3600, "timestamp near now: " .. ts)
    h:close()
  end)
end)

T.case("snaplen cuts the captured bytes, not the wire length", function()
  V.with_pair("snaplen", function(tx, rx)
    local h = assert(pcap.open_live(rx.name, 60, false, 200))
    assert(h:set_filter("udp port " .. V.PORT))
    local packet = V.udp_packet(string.rep("x", 100))
    T.eq(require("c.socket").raw_iudp_send(packet, V.DST, V.PORT), true, "sent")
    local data, _, len = V.receive(h)
    local frame = V.ether(rx.mac, tx.mac, packet)
    T.eq(data, frame:sub(1, 60))
    T.eq(len, #frame)
    h:close()
  end)
end)

T.case("set_filter results", function()
  V.with_pair("set_filter", function(_, rx)
    local h = assert(pcap.open_live(rx.name, 0, false, 200))
    T.eq(h:set_filter("tcp port 80"), h, "valid filter returns the object")
    T.eq(h:set_filter("tcp port 80", true), h, "without optimisation")
    local r, err = h:set_filter("tcp port")
    T.eq(r, nil)
    T.eq(err, "pcap_compile failed")
    -- The mask is unknown on purpose, so a broadcast test cannot compile.
    r, err = h:set_filter("ip broadcast")
    T.eq(r, nil)
    T.eq(err, "pcap_compile failed")
    T.checkerr("bad argument #2", h.set_filter, h)
    h:close()
  end)
end)

T.case("next with a read timeout and no matching packet gives timeout", function()
  V.with_pair("timeout", function(_, rx)
    local h = V.capture(rx, "udp port 9")
    local r, err = h:next()
    T.eq(r, nil)
    T.eq(err, "timeout")
    h:close()
  end)
end)

T.case("getfd is selectable", function()
  V.with_pair("getfd", function(_, rx)
    local socket = require "socket.core"
    local h = V.capture(rx)
    local fd = h:getfd()
    T.eq(math.type(fd), "float")
    T.check(fd >= 0, "descriptor")
    local readable = socket.select({h}, nil, 0)
    T.eq(#readable, 0, "nothing to read yet")
    T.eq(require("c.socket").raw_iudp_send(V.udp_packet("select"), V.DST, V.PORT), true)
    readable = socket.select({h}, nil, 10)
    T.eq(readable[1], h, "readable after a packet")
    T.check(V.receive(h, 1), "packet ready")
    h:close()
  end)
end)

T.case("default device is any", function()
  V.with_pair("any", function()
    local h, err = pcap.open_live()
    T.check(h, err)
    h:close()
  end)
end)

T.case("closed handle: methods raise, close twice is harmless", function()
  V.with_pair("close", function(_, rx)
    local h = V.capture(rx)
    T.eq(T.count(h:close()), 0)
    T.eq(T.count(h:close()), 0)
    T.checkerr("pcap has been closed", h.next, h)
    T.checkerr("pcap has been closed", h.getfd, h)
    T.checkerr("pcap has been closed", h.set_filter, h, "udp")
    T.checkerr("bad argument #1", h.next, {})
    h = nil
    collectgarbage()               -- __gc after close does nothing
    -- An unclosed handle is closed by the collector.
    V.capture(rx)
    collectgarbage()
  end)
end)

T.run()
