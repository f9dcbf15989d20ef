-- Engines receive every module; modules never set globals.
local T = require "testlib"

T.case("every module is registered and require returns the same table", function()
  for _, name in ipairs({"cjson", "pcap", "socket.core", "socket.unix", "mime.core",
                         "c.kernel", "c.regex", "c.sys", "c.thread", "c.time", "c.file",
                         "c.crypto", "c.ssl", "c.capi", "c.mnf", "c.arch", "c.socket"}) do
    local m = require(name)
    T.eq(type(m), "table", name)
    T.check(require(name) == m, name .. " loaded once")
  end
  T.eq(rawget(_G, "c"), nil, "global c")
end)

T.case("pb's sub-modules are opened by their first require", function()
  for _, name in ipairs({"pb.buffer", "pb.slice", "pb.conv", "pb.io", "pb.unsafe"}) do
    T.eq(type(package.preload[name]), "function", name .. " in package.preload")
    T.eq(package.loaded[name], nil, name .. " not opened before")
  end
  for _, name in ipairs({"pb.buffer", "pb.slice", "pb.conv", "pb.io", "pb.unsafe"}) do
    local m = require(name)
    T.eq(type(m), "table", name)
    T.check(require(name) == m, name .. " loaded once")
  end
end)

T.case("standard libraries are globals", function()
  for _, name in ipairs({"package", "coroutine", "table", "io", "os", "string", "math",
                         "utf8", "debug", "lfs", "bit32"}) do
    T.eq(type(_G[name]), "table", name)
  end
end)

T.case("CENUM holds the return codes and protocol constants as integers", function()
  local expected = {
    APP_RETCODE_NORMAL = 128, APP_RETCODE_ERROR = 129, APP_RETCODE_UPDATE = 130,
    APP_RETCODE_UPDATE_LUA = 131, APP_RETCODE_UPDATE_SIG = 132, APP_RETCODE_RESTORE = 160,
    APP_RETCODE_MEMORY_OVERLIMIT = 180, APP_RETCODE_COMMAND_EXIT = 181,
    COMM_BUSINESS_SN = 1, COMM_BUSINESS_OUI = 4, COMM_BUSINESS_IPv4_MAC = 7,
    COMM_BUSINESS_PPPOE_ACCOUNT = 8, COMM_ACTION_UPLOAD = 2, COMM_ACTION_RESULT_OK = 256,
    COMM_ACTION_RESULT_FAIL = 257, COMM_ACTION_RESULT_CKEY_ERROR = 258,
    COMM_ACTION_CKEY_GET = 255, COMM_ACTION_COMMON_HEART = 512,
    COMM_ACTION_GZIP_ACTION = 65535, COMM_ACTION_DEVOPS_DPI_INIT = 61441,
    COMM_ACTION_DEVOPS_DPI_HEART = 61442, COMM_ACTION_DEVOPS_DPI_RESULT = 61443,
    COMM_ACTION_DEVOPS_DPI_DATA = 61444, COMM_ACTION_DEVOPS_DPI_REQUEST = 61445,
    COMM_ACTION_DEVOPS_DPI_SIGCOLLECT = 61446, COMM_ACTION_DEVOPS_DPI_ROUTE = 61447,
    COMM_ACTION_DEVOPS_DPI_SIGCOLLECTLIST = 61448,
    COMM_ACTION_DEVOPS_DPI_SIGCOLLECT_UPDATE = 61449, COMM_ACTION_UPLOAD_JSON = 15,
    COMM_ACTION_UPLOAD_MULTI_JSON = 31, USERSPACE_ENGINE = 1,
  }
  local count = 0
  for name, value in pairs(CENUM) do
    count = count + 1
    T.eq(value, expected[name], name)
    T.eq(math.type(value), "integer", name)
  end
  T.eq(count, 31, "number of constants")
end)

T.case("engines start with the collector settings for a small device; the application may change them", function()
  T.eq(collectgarbage("setpause", 150), 100, "pause")
  T.eq(collectgarbage("setpause", 100), 150, "the application's own pause")
  T.eq(collectgarbage("setstepmul", 200), 200, "step multiplier")
end)

-- Lua is linked into the daemon: a C module loaded at run time (Debian's
-- lfs.so, which expects the host to provide Lua's API) must still find it.
T.case("a C module loaded from a file finds Lua's API", function()
  local triple = #string.pack("T", 0) == 4 and "arm-linux-gnueabihf" or "x86_64-linux-gnu"
  local path = "/usr/lib/" .. triple .. "/lua/5.3/lfs.so"
  T.check(io.open(path) ~= nil, path .. " is installed (lua-filesystem)")
  local open, err = package.loadlib(path, "luaopen_lfs")
  T.eq(type(open), "function", err)
  local lfs = open()
  T.eq(lfs.currentdir(), require("lfs").currentdir())
end)

T.case("rootpath is the directory the script came from", function()
  T.eq(type(rootpath), "string")
  T.check(io.open(rootpath .. "/init.lua") ~= nil, "init.lua in " .. rootpath)
end)

T.run()
