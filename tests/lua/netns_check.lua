-- c.sys network functions against a namespace laid out by
-- tests/e2e/test_sys_netns.py (run inside it, through the "ut" personality).
-- Expectations come in the environment: VETH_INDEX and ROUTE_COUNT.
local T = require "testlib"
local sys = require "c.sys"

local function by(routes, pred)
  local out = {}
  for _, r in ipairs(routes) do if pred(r) then out[#out + 1] = r end end
  return out
end

T.case("IPv4 routes", function()
  local routes = assert(sys.get_route())
  local default = by(routes, function(r) return r.gateway == "192.0.2.254" and r.tableid == 254 end)
  T.eq(#default, 1, "one default route")
  T.eq(default[1].dst, nil, "a default route has no dst")
  T.eq(default[1].oif, "veth0")
  local net = by(routes, function(r) return r.dst == "192.0.2.0/24" and r.tableid == 254 end)
  T.eq(#net, 1, "the connected route")
  T.eq(net[1].oif, "veth0")
  T.eq(net[1].gateway, nil)
  local metric = by(routes, function(r) return r.dst == "203.0.113.0/24" end)
  T.eq(#metric, 1)
  T.eq(metric[1].priority, 77)
  T.eq(math.type(metric[1].priority), "integer")
  T.check(#by(routes, function(r) return r.tableid == 255 end) > 0, "local table present")
  local many = by(routes, function(r) return r.dst and r.dst:find("^198%.18%.") end)
  T.eq(#many, tonumber(os.getenv("ROUTE_COUNT")), "every route of a large table")
  for _, r in ipairs(routes) do
    for k in pairs(r) do
      T.check(({dst = 1, gateway = 1, oif = 1, priority = 1, tableid = 1})[k], k)
    end
  end
  T.eq(#sys.get_route("6") > 0, true, "a string family is IPv4")
  T.eq(by(sys.get_route(6.0), function(r) return r.dst == "192.0.2.0/24" end)[1].oif, "veth0")
end)

T.case("IPv6 routes", function()
  local routes = assert(sys.get_route(6))
  local net = by(routes, function(r) return r.dst == "2001:db8::/64" end)
  T.eq(#net, 1)
  T.eq(net[1].oif, "veth0")
  local default = by(routes, function(r) return r.gateway == "2001:db8::fe" end)
  T.eq(#default, 1)
  T.eq(default[1].dst, nil)
  T.check(#by(routes, function(r) return r.tableid == 255 end) > 0, "local table present")
end)

T.case("getifaddrs", function()
  local entries = {}
  for _, e in ipairs(sys.getifaddrs()) do
    if e.ifname == "veth0" then entries[#entries + 1] = e end
  end
  local inet, inet6, mac
  for _, e in ipairs(entries) do
    inet = inet or e.inet
    if e.inet6 and e.inet6.addr == "2001:db8::1" then inet6 = e.inet6 end
    mac = mac or e.mac
  end
  T.eq(inet.addr, "192.0.2.1")
  T.eq(inet.mask, "255.255.255.0")
  T.eq(inet.bcast, "192.0.2.255")
  T.eq(inet.ppp_dst, nil)
  T.eq(inet6.prefixlen, "64", "prefixlen is text")
  T.eq(mac, "02:00:00:00:00:01")
end)

T.case("interface requests", function()
  local addr, mask = sys.get_ipmask("veth0")
  T.eq(addr, "192.0.2.1")
  T.eq(mask, "255.255.255.0")
  T.eq(sys.get_mac("veth0"), "\2\0\0\0\0\1")
  T.eq(sys.get_ifindex("veth0"), tonumber(os.getenv("VETH_INDEX")))
  -- an interface without an IPv4 address
  T.eq(T.count(sys.get_ipmask("veth1")), 0)
  T.eq(sys.get_mac("veth1"), "\2\0\0\0\0\2")
end)

T.run()
