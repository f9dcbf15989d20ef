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

T.case("standard libraries are globals", function()
  for _, name in ipairs({"package", "coroutine", "table", "io", "os", "string", "math",
                         "utf8", "debug", "lfs", "bit32"}) do
    T.eq(type(_G[name]), "table", name)
  end
end)

T.run()
