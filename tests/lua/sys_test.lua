-- c.sys through Lua in a real engine.
local T = require "testlib"
local sys = require "c.sys"

T.case("27 functions", function()
  local n = 0
  for _, v in pairs(sys) do
    n = n + 1
    T.eq(type(v), "function")
  end
  T.eq(n, 27, "function count")
end)

T.case("bkdr_hash_mod", function()
  local cases = {
    {"", 7, 1}, {"a", 1000, 229}, {"a\0b", 0xFFFFFFFF, nil},
    {"abc", 1, 1}, {"abc", 0x100000000 + 1000, nil},
  }
  -- "a\0b": h = 3; 3*131+97 = 490; 490*131 = 64190; 64190*131+98 = 8408988
  cases[3][3] = 8408988 % 0xFFFFFFFF + 1
  -- only the low 32 bits of the modulus count: 2^32 + 1000 acts as 1000
  -- "abc": h = 3; (3*131+97)*131+98 = 64288; 64288*131+99 = 8421827
  cases[5][3] = 8421827 % 1000 + 1
  for _, c in ipairs(cases) do
    T.eq(sys.bkdr_hash_mod(c[1], c[2]), c[3], ("%q mod %d"):format(c[1], c[2]))
  end
  T.eq(math.type(sys.bkdr_hash_mod("a", 1000)), "integer")
  T.eq(T.count(sys.bkdr_hash_mod("a", 7.0)), 0, "float modulus")
  T.eq(T.count(sys.bkdr_hash_mod("a", 0)), 0, "modulus 0")
  T.eq(T.count(sys.bkdr_hash_mod("a")), 0, "one argument")
  T.eq(T.count(sys.bkdr_hash_mod({}, 7)), 0, "table text")
end)

T.case("getpw by id and by name", function()
  local root = sys.getpw(0)
  T.eq(root.pw_name, "root")
  T.eq(root.pw_uid, 0)
  T.eq(math.type(root.pw_gid), "integer")
  for _, f in ipairs({"pw_passwd", "pw_gecos", "pw_dir", "pw_shell"}) do
    T.eq(type(root[f]), "string", f)
  end
  T.eq(sys.getpw("root").pw_dir, root.pw_dir)
  T.eq(next(sys.getpw("0")), nil, "a user named 0")
  T.eq(next(sys.getpw("no-such-user-here")), nil, "unknown name")
  T.eq(next(sys.getpw(0x7ffffff0)), nil, "unknown id")
  T.eq(T.count(sys.getpw()), 0)
  T.eq(T.count(sys.getpw(0, 1)), 0)
  T.eq(T.count(sys.getpw(true)), 0)
end)

T.case("tmem handles", function()
  local h = sys.tmem_malloc(64)
  T.eq(type(h), "userdata")
  T.eq(T.count(sys.tmem_free(h)), 0)
  sys.tmem_free(h)  -- the second free does nothing
  sys.tmem_free(io.stdout)  -- other userdata are ignored
  sys.tmem_free(h, h)
  T.eq(T.count(sys.tmem_malloc("64")), 0, "string size")
  T.eq(T.count(sys.tmem_malloc(1.5)), 0, "float size")
  T.eq(getmetatable(h).__gc, nil, "no collector")
  h = sys.tmem_malloc(0)
  sys.tmem_free(h)
end)

T.case("facts", function()
  T.eq(sys.show_plugin_name(), "ZuZivida")
  T.eq(sys.show_luav(), "\0\0\0\0", "no bundle: four zero bytes")
  T.eq(sys.show_endian(), string.pack("=I4", 1):byte(1) == 1 and "little" or "big")
  local info = sys.show_sysinfo()
  for _, f in ipairs({"sysname", "nodename", "release", "version", "machine"}) do
    T.eq(type(info[f]), "string", f)
  end
  T.eq(info.sysname, "Linux")
  T.eq(sys.is_crosscompile(), true)
  T.eq(math.type(sys.get_user_hz()), "float")
  T.check(sys.get_user_hz() >= 1)
  T.eq(sys.get_lua_signature(), "\27Lua")
  T.eq(sys.get_mapped_path("/etc/config"), "/etc/config")
  T.eq(next(sys.show_mapped_paths()), nil)
  T.checkerr("bad argument #1", sys.get_mapped_path)
  T.eq(sys.get_lan_brifname(), "")
  T.eq(T.count(sys.sync()), 0)
  T.eq(T.count(sys.malloc_trim()), 0)
  sys.malloc_trim()
end)

T.case("pidof", function()
  T.eq(T.count(sys.pidof()), 0)
  T.checkerr("bad argument #1", sys.pidof, {})
  T.eq(sys.pidof("no-such-program-here"), nil)
  local p = io.popen("exec sleep 30.125 >/dev/null & echo $!")
  local pid = math.tointeger(tonumber(p:read("l")))
  p:close()
  -- The background shell becomes sleep only once it has run exec.
  for _ = 1, 2000 do
    local f = io.open("/proc/" .. pid .. "/cmdline")
    local cmdline = f and f:read("a") or ""
    if f then f:close() end
    if cmdline:find("^sleep%z") then break end
    os.execute("sleep 0.01")
  end
  T.eq(sys.pidof("sleep", "30.125"), pid)
  T.eq(sys.pidof("sleep", "30.125 x"), nil)
  os.execute("kill " .. pid)
end)

T.case("set_log switches level and file", function()
  local dir = T.tmpdir()
  local file = dir .. "/log.txt"
  sys.set_log("error", file)
  sys.tmem_malloc("x")  -- logs "wrong format" at level error
  sys.set_log("fatal")
  sys.tmem_malloc("x")  -- filtered
  local f = assert(io.open(file))
  local text = f:read("a")
  f:close()
  local _, lines = text:gsub("\n", "")
  T.eq(lines, 1, text)
  T.check(text:find("%[error%]%[tmem_malloc%]: wrong format\n$"), text)
  T.checkerr("bad argument #1", sys.set_log)
  os.execute("rm -rf " .. dir)
end)

T.case("lcmd_client with nobody listening", function()
  local dir = T.tmpdir()
  local reply, err = sys.lcmd_client(dir, "sys", "help")
  T.eq(reply, nil)
  T.check(type(err) == "string" and err:find("Failed to connect path", 1, true), err)
  T.eq(T.count(sys.lcmd_client(dir)), 0)
  T.eq(T.count(sys.lcmd_client(dir, {})), 0)
  reply, err = sys.lcmd_client(dir, "[1]")
  T.eq(reply, nil)
  T.eq(type(err), "string")
  os.execute("rm -rf " .. dir)
end)

T.case("address texts", function()
  local hex = {
    {"0100007F", "127.0.0.1"}, {"7F000001", "1.0.0.127"},
    {"000080FE000000000000000001000000", "fe80::1"},
    {"000080FE00000000000000000100000", nil}, {"", nil},
  }
  for _, c in ipairs(hex) do
    T.eq(sys.hexaddr2str(c[1]), c[2], c[1])
    T.eq(T.count(sys.hexaddr2str(c[1])), c[2] and 1 or 0, c[1])
  end
  local v6 = {
    {"fe80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
    {"2001:DB8::1", "2001:db8::1"}, {"1.2.3.4", nil},
  }
  for _, c in ipairs(v6) do T.eq(sys.shorten_ipv6(c[1]), c[2], c[1]) end
  T.checkerr("bad argument #1", sys.shorten_ipv6)
end)

T.case("loopback interface", function()
  local addr, mask = sys.get_ipmask("lo")
  T.eq(addr, "127.0.0.1")
  T.eq(mask, "255.0.0.0")
  T.eq(sys.get_mac("lo"), ("\0"):rep(6))
  T.eq(math.type(sys.get_ifindex("lo")), "integer")
  for _, name in ipairs({("x"):rep(16), "lo\0x", "no-such-if0"}) do
    T.eq(T.count(sys.get_ipmask(name)), 0, name)
    T.eq(T.count(sys.get_mac(name)), 0, name)
    T.eq(T.count(sys.get_ifindex(name)), 0, name)
  end
  T.checkerr("bad argument #1", sys.get_mac)
  local routes = sys.get_route()
  T.eq(type(routes), "table")
  T.eq(type(sys.get_route(6)), "table")
  local seen_lo = false
  for _, e in ipairs(sys.getifaddrs()) do
    if e.ifname == "lo" and e.inet then seen_lo = e.inet.addr == "127.0.0.1" end
  end
  T.check(seen_lo, "getifaddrs lists 127.0.0.1 on lo")
end)

T.run()
