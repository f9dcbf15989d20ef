-- "c.socket": argument forms run anywhere (they are refused before any
-- socket is opened); real sends on a veth pair, observed with "pcap", run
-- inside the private network namespace of tests/e2e/test_packet_netns.py.
local T = require "testlib"
local V = require "vethlib"
local sock = require "c.socket"

T.case("checksum values and forms", function()
  T.eq(sock.checksum(""), 65535)
  T.eq(sock.checksum("\0\1"), 65279)
  T.eq(sock.checksum("\1"), 65534)
  T.eq(sock.checksum(12), sock.checksum("12"), "a number is its decimal text")
  T.eq(T.count(sock.checksum()), 0, "no argument: no values")
  T.eq(T.count(sock.checksum("a", "b")), 0, "two arguments: no values")
  T.eq(T.count(sock.checksum({})), 0, "a table: no values")
  -- A header carrying its own checksum (stored low byte first) sums to 0.
  local header = V.udp_packet("x"):sub(1, 20)
  T.eq(sock.checksum(header), 0)
end)

T.case("wrong send forms give false", function()
  local packet = V.udp_packet("forms")
  local cases = {
    {"raw_iudp_send", {packet, V.DST}},
    {"raw_iudp_send", {packet, V.DST, 9999.0}},        -- float port
    {"raw_iudp_send", {packet, V.DST, "9999"}},
    {"raw_iudp_send", {packet, {}, 9999}},
    {"raw_iudp_send", {{}, V.DST, 9999}},
    {"raw_pip_send", {packet, "\1\2\3\4\5\6", 1, 0}},  -- four arguments
    {"raw_pip_send", {packet, "\1\2\3\4\5\6"}},
    {"raw_pip_send", {packet, "\1\2\3\4\5\6", 1.0}},
    {"raw_pip_send", {packet, "\1\2\3\4\5", 1}},       -- hardware address too short
    {"raw_pip_send", {packet, "", 1}},
    {"raw_pip_send", {{}, "\1\2\3\4\5\6", 1}},
  }
  for i, c in ipairs(cases) do
    local n = select("#", table.unpack(c[2]))
    local results = table.pack(sock[c[1]](table.unpack(c[2], 1, n)))
    T.eq(results.n, 1, ("case %d: one result"):format(i))
    T.eq(results[1], false, ("case %d: %s"):format(i, c[1]))
  end
end)

-- Sends with `send()` (which must return true) and requires the packet on rx.
local function sent_and_seen(rx, expected, send)
  local h = V.capture(rx)
  T.eq(send(), true, "send result")
  local data, why = V.receive(h)
  h:close()
  T.eq(data, expected, "captured frame" .. (data and "" or (" (" .. tostring(why) .. ")")))
end

T.case("raw_iudp_send: bound, unbound and unknown interface", function()
  V.with_pair("raw_iudp_send", function(tx, rx)
    local packet = V.udp_packet("iudp")
    local frame = V.ether(rx.mac, tx.mac, packet)
    local fourth = {
      {"no fourth argument"},
      {"bound to tx", tx.index},
      {"non-integer index: unbound", 2.5},
      {"string index: unbound", tostring(tx.index)},
      {"unknown index: unbound, routed", 999999},
    }
    for _, c in ipairs(fourth) do
      local args = {packet, V.DST, V.PORT}
      if #c > 1 then args[4] = c[2] end
      local send = function() return sock.raw_iudp_send(table.unpack(args, 1, #c + 2)) end
      local ok, err = pcall(sent_and_seen, rx, frame, send)
      if not ok then error(c[1] .. ": " .. tostring(err), 0) end
    end
    -- Bound to rx, the same packet leaves through rx and arrives on tx.
    sent_and_seen(tx, V.ether(tx.mac, rx.mac, packet), function()
      return sock.raw_iudp_send(packet, V.DST, V.PORT, rx.index)
    end)
    -- Only the low 16 bits of the port are used.
    sent_and_seen(rx, frame, function() return sock.raw_iudp_send(packet, V.DST, V.PORT + 65536) end)
  end)
end)

T.case("raw_iudp_send failures give false", function()
  V.with_pair("raw_iudp_send failures", function(_, rx)
    local h = V.capture(rx)
    -- An unparsable address becomes 255.255.255.255, which a socket without
    -- the broadcast option may not send to.
    T.eq(sock.raw_iudp_send(V.udp_packet("bad"), "no.such.address", V.PORT), false)
    -- An empty packet cannot carry its own IP header.
    T.eq(sock.raw_iudp_send("", V.DST, V.PORT), false)
    local r, why = h:next()
    T.eq(r, nil, "nothing sent")
    T.eq(why, "timeout")
    h:close()
  end)
end)

T.case("raw_pip_send: the frame arrives byte for byte", function()
  V.with_pair("raw_pip_send", function(tx, rx)
    local frame = V.ether(rx.mac, tx.mac, V.udp_packet("pip frame"))
    sent_and_seen(rx, frame, function() return sock.raw_pip_send(frame, rx.mac, tx.index) end)
    -- Longer hardware-address strings: only the first 6 bytes count.
    sent_and_seen(rx, frame, function()
      return sock.raw_pip_send(frame, rx.mac .. "extra", tx.index)
    end)
    T.eq(sock.raw_pip_send(frame, rx.mac, 999999), false, "unknown interface index")
  end)
end)

T.run()
