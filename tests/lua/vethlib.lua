-- Helpers for tests that put packets on a veth pair. The pair exists only
-- inside the private network namespace that tests/e2e/test_packet_netns.py
-- sets up; it names the two ends in VIREO_NETNS_VETH ("tx rx") and gives
-- tx the address 10.199.0.1/24 with a static neighbour 10.199.0.2 (rx's
-- hardware address), so that packets routed to 10.199.0.2 leave through tx
-- and arrive on rx; a socket bound to rx sends them the other way.
local V = {}

V.SRC, V.DST = "10.199.0.1", "10.199.0.2"
V.PORT = 9999

local function read_line(path)
  local f = assert(io.open(path))
  local line = f:read("l")
  f:close()
  return line
end

-- Interface record: name, index, mac (6 raw bytes).
local function interface(name)
  local text = read_line("/sys/class/net/" .. name .. "/address")
  local mac = text:gsub("(%x%x):?", function(h) return string.char(tonumber(h, 16)) end)
  return {name = name, index = math.tointeger(tonumber(read_line(
    "/sys/class/net/" .. name .. "/ifindex"))), mac = mac}
end

-- tx, rx records, or nil and why the pair is missing.
function V.pair()
  local names = os.getenv("VIREO_NETNS_VETH")
  if not names then
    return nil, "the veth pair exists only under tests/e2e/test_packet_netns.py (root)"
  end
  local tx, rx = names:match("^(%S+)%s+(%S+)$")
  return interface(tx), interface(rx)
end

-- Runs `fn(tx, rx)` with the pair, or prints a visible skip line.
function V.with_pair(name, fn)
  local tx, rx = V.pair()
  if not tx then
    print(("skipped: %s: %s"):format(name, rx))
    return
  end
  fn(tx, rx)
end

local function ipv4_bytes(text)
  local a, b, c, d = text:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
  return string.char(tonumber(a), tonumber(b), tonumber(c), tonumber(d))
end

-- A checksum from c.socket stored into a header: low byte first.
local function stored(sum) return string.pack("<I2", sum) end

-- A complete IPv4/UDP packet whose header checksums are filled in with
-- c.socket's checksum (so the kernel, which recomputes the IP checksum,
-- leaves the bytes as they are only if ours is right).
function V.udp_packet(payload, dport, id)
  local checksum = require("c.socket").checksum
  local src, dst = ipv4_bytes(V.SRC), ipv4_bytes(V.DST)
  local udp_len = 8 + #payload
  local pseudo = src .. dst .. string.pack(">BBI2", 0, 17, udp_len)
  local udp = string.pack(">I2I2I2", 40000, dport or V.PORT, udp_len)
  udp = udp .. stored(checksum(pseudo .. udp .. "\0\0" .. payload)) .. payload
  local header = string.pack(">BBI2I2I2BB", 0x45, 0, 20 + #udp, id or 0x1234, 0, 64, 17)
  local rest = src .. dst
  return header .. stored(checksum(header .. "\0\0" .. rest)) .. rest .. udp
end

function V.ether(dst_mac, src_mac, packet) return dst_mac .. src_mac .. "\8\0" .. packet end

-- Opens a capture on `iface` with a short read timeout and a filter for
-- the test port.
function V.capture(iface, filter)
  local pcap = require "pcap"
  local h = assert(pcap.open_live(iface.name, 0, false, 200))
  return assert(h:set_filter(filter or ("udp port " .. V.PORT)))
end

-- The next packet on `h`, giving libpcap up to `tries` read timeouts to
-- hand it over; nil and the last reason when none came.
function V.receive(h, tries)
  local data, ts, len
  for _ = 1, tries or 10 do
    data, ts, len = h:next()
    if data then return data, ts, len end
  end
  return nil, ts
end

return V
