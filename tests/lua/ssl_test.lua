-- c.ssl against a real TLS 1.2 server on loopback: openssl s_server with a
-- self-signed certificate made here (and, for verify, a CA of its own with
-- certificates it issued). Each case starts its own server on a
-- port the kernel picks, and kills it at the end whatever happened. The
-- server forwards what the test writes to its standard input and prints
-- what it receives into its output file.
local T = require "testlib"
local socket = require "socket.core"
local ssl = require "c.ssl"
local sys = require "c.sys"

local BAD_INPUT = -28928
local dir = T.tmpdir()

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local text = f:read("a")
  f:close()
  return text
end

-- Polls `probe` until it returns a true value; fails after `seconds`.
local function wait_for(what, probe, seconds)
  local deadline = socket.gettime() + (seconds or 10)
  repeat
    local value = probe()
    if value then return value end
    socket.sleep(0.02)
  until socket.gettime() > deadline
  error("timed out waiting for " .. what, 2)
end

assert(os.execute(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 " ..
  "-nodes -keyout %s/key.pem -out %s/cert.pem -days 2 -subj /CN=vireo.test " ..
  ">%s/req.log 2>&1"):format(dir, dir, dir)), "openssl req failed")

local serial = 0

-- cert: the server's certificate and key, <cert>.pem and <key>.pem in dir
-- (default: the self-signed cert and key).
local function start_server(options, cert, key)
  serial = serial + 1
  local base = ("%s/server%d"):format(dir, serial)
  local server = {out = base .. ".out", pidfile = base .. ".pid"}
  server.stdin = io.popen(("echo $$ > %s; exec timeout -s KILL 300 openssl s_server -accept 127.0.0.1:0 " ..
    "-cert %s/%s.pem -key %s/%s.pem -tls1_2 -tlsextdebug %s > %s 2>&1"):format(
    server.pidfile, dir, cert or "cert", dir, key or "key", options or "", server.out), "w")
  server.port = tonumber(wait_for("the server to listen", function()
    return read_file(server.out):match("ACCEPT [^\n]*:(%d+)\n")
  end))
  return server
end

-- Ends the server at once (timeout passes the signal on): no close-notify,
-- the kernel closes the socket. The time limit only catches a server that
-- outlived a crashed test.
local function stop_server(server)
  if server.stopped then return end
  server.stopped = true
  local pid = read_file(server.pidfile):match("%d+")
  if pid then os.execute("kill " .. pid .. " 2>/dev/null") end
  server.stdin:close()
end

-- What the server sends next (forwarded from its standard input).
local function server_send(server, text)
  server.stdin:write(text)
  server.stdin:flush()
end

local function with_server(options, fn, cert, key)
  local server = start_server(options, cert, key)
  local ok, err = xpcall(fn, debug.traceback, server)
  stop_server(server)
  if not ok then error(err, 0) end
end

-- A connected TCP descriptor handed to a new connection object.
local function wrap_connection(server)
  local tcp = socket.tcp()
  assert(tcp:connect("127.0.0.1", server.port))
  local conn = assert(ssl.wrap(math.tointeger(tcp:getfd())))
  tcp:setfd(-1)  -- the connection owns the descriptor now
  return conn
end

local function connect(server, seconds)
  local conn = wrap_connection(server)
  T.eq(conn:settimeout(seconds or 5), true, "settimeout")
  return conn
end

-- Waits until TLS data is readable, so a later kill cannot overtake it.
local function wait_readable(conn)
  local readable = socket.select({conn}, nil, 10)
  T.eq(#readable, 1, "data arrived")
end

T.case("wrap: forms, tostring, methods before settimeout", function()
  T.eq(T.count(ssl.wrap()), 2)
  T.eq(select(2, ssl.wrap()), "wrong format")
  T.eq(select(2, ssl.wrap(1, 2)), "wrong format")
  with_server(nil, function(server)
    local conn = wrap_connection(server)
    T.eq(tostring(conn), "for the future using")
    local ok, msg = conn:dohandshake()
    T.eq(ok, false)
    T.eq(msg, ("errcode (%d)"):format(BAD_INPUT))
    local r, err, n = conn:send("abc")
    T.eq(r, nil)
    T.eq(err, ("ssl_write errcode (%d)"):format(BAD_INPUT))
    T.eq(n, 0)
    local data, rerr, partial = conn:receive(1)
    T.eq(data, nil)
    T.eq(rerr, ("ssl_read errcode (%d)"):format(BAD_INPUT))
    T.eq(partial, "")
    conn:close()
  end)
end)

T.case("argument forms of the methods", function()
  with_server(nil, function(server)
    local conn = wrap_connection(server)
    local function pair(...) return table.concat({tostring(select(1, ...)), select(2, ...)}, "|") end
    local cases = {
      {"settimeout()", pair(conn.settimeout(conn)), "false|wrong format"},
      {"settimeout count before object", pair(conn.settimeout(1)), "false|wrong format"},
      {"sni()", pair(conn:sni()), "false|wrong format"},
      {"sni(table)", pair(conn:sni({})), "false|wrong format"},
      {"dohandshake(1)", pair(conn:dohandshake(1)), "false|wrong format"},
      {"send()", pair(conn:send()), "nil|wrong format|0"},
      {"getoption()", pair(conn:getoption()), "nil|wrong format"},
      {"getoption(table)", pair(conn:getoption({})), "nil|wrong format"},
      {"getoption(linger)", pair(conn:getoption("linger")), "nil|not support this optname"},
      {"close(1)", pair(conn:close(1)), "false|wrong format"},
      {"long sni", pair(conn:sni(("a"):rep(256))), "false|errcode (" .. BAD_INPUT .. ")"},
      {"verify()", pair(conn:verify()), "false|wrong format"},
      {"verify(table)", pair(conn:verify({})), "false|wrong format"},
      {"verify(a, b)", pair(conn:verify("a", "b")), "false|wrong format"},
      {"verify with a NUL", pair(conn:verify(dir .. "/ca.pem\0x")), "false|wrong format"},
    }
    for _, c in ipairs(cases) do T.eq(c[2], c[3], c[1]) end
    T.eq(T.count(conn.receive()), 2, "receive() values")
    T.eq(select(2, conn.receive()), "wrong format")
    T.checkerr("bad argument #1", conn.getfd, "x")
    T.checkerr("bad argument #1", conn.close, {})
    T.checkerr("bad argument #2", conn.send, conn, {})
    T.check(math.tointeger(conn:getoption("recv-buffer-size")) > 0, "recv-buffer-size")
    T.check(math.tointeger(conn:getoption("send-buffer-size")) > 0, "send-buffer-size")
    conn:close()
  end)
end)

T.case("handshake carries the server name", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:sni("vireo.test"), true)
    T.eq(conn:dohandshake(), true)
    T.eq(conn:send("hello\n"), 6)
    -- The server prints the extension (with the name) and then the data.
    local out = wait_for("the server output", function()
      local text = read_file(server.out)
      return text:find("hello\n", 1, true) and text
    end)
    T.check(out:find('TLS client extension "server name"', 1, true), "server name extension")
    T.check(out:find("vireo.test", 1, true), "name seen by the server")
    conn:close()
  end)
end)

T.case("no sni: the handshake carries no server name", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:sni(nil), true)
    T.eq(conn:dohandshake(), true)
    T.eq(conn:send("x\n"), 2)
    local out = wait_for("the server output", function()
      local text = read_file(server.out)
      return text:find("x\n", 1, true) and text
    end)
    T.check(not out:find('"server name"', 1, true), "no server name extension")
    conn:close()
  end)
end)

T.case("line mode drops CR and stops at LF; count mode and prefixes", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:dohandshake(), true)
    server_send(server, "ab\r\ncd\na\rb\n12345")
    T.eq(conn:receive(), "ab")
    T.eq(conn:receive("*l"), "cd")
    T.eq(conn:receive("*line"), "ab", "only two characters matter")
    T.eq(conn:receive(5, "abc"), "abc12", "count includes the prefix")
    T.eq(conn:receive(2, "abc"), "abc", "prefix longer than the count: no read")
    T.eq(conn:receive("3"), "345", "numeric string is a count")
    local data, err, partial = conn:receive("*a")
    T.eq(data, nil)
    T.eq(err, "not supported mode")
    T.eq(partial, "")
    data, err, partial = conn:receive("xyz", "pre")
    T.eq(data, nil)
    T.eq(err, "invalid mode")
    T.eq(partial, "pre")
    local received, sent = conn:getstats()
    T.eq(received, 16.0, "received: every byte consumed, CR and LF included")
    T.eq(math.type(sent), "float")
    conn:close()
  end)
end)

T.case("partial sends and start indexes", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:dohandshake(), true)
    local cases = {
      {4, "nil|start index overflow|0"},
      {-1, "nil|start index overflow|0"},
      {3, "1"},
      {0, "3"},
      {1, "3"},
    }
    for _, c in ipairs(cases) do
      local r, err, n = conn:send("abc", c[1])
      local text = err and ("%s|%s|%s"):format(tostring(r), err, n) or tostring(r)
      T.eq(text, c[2], "i = " .. c[1])
    end
    local big = ("0123456789"):rep(2000)
    local r, err, n = conn:send(big)
    T.eq(r, nil)
    T.eq(err, "wantwrite")
    T.eq(n, 16384)
    T.eq(conn:send(big, 16385), 3616)
    wait_for("the server to receive everything", function()
      return read_file(server.out):find(big:sub(-100) .. "$")
    end)
    T.check(read_file(server.out):find("cabcabc0123", 1, true), "start-index bytes in order")
    conn:close()
  end)
end)

T.case("read time-out after settimeout(2) keeps the partial data", function()
  with_server(nil, function(server)
    local conn = connect(server, 2)
    T.eq(conn:dohandshake(), true)
    server_send(server, "abc")
    wait_readable(conn)
    local data, err, partial = conn:receive(10)
    T.eq(data, nil)
    T.eq(err, "ssl_read errcode (-26624)")
    T.eq(partial, "abc")
    conn:close()
  end)
end)

T.case("settimeout with a fraction reads without a time-out", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:dohandshake(), true)
    -- LuaSocket descriptors are non-blocking: a plain read answers at once.
    T.eq(conn:settimeout(0.5), true)
    local data, err, partial = conn:receive(1)
    T.eq(data, nil)
    T.eq(err, "wantread")
    T.eq(partial, "")
    conn:close()
  end)
end)

T.case("peer closes without an alert: closed with the partial data", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:dohandshake(), true)
    server_send(server, "tail")
    wait_readable(conn)
    stop_server(server)
    -- A negative count reads until an error.
    local data, err, partial = conn:receive(-1, "<")
    T.eq(data, nil)
    T.eq(err, "closed")
    T.eq(partial, "<tail")
    -- Writing to the closed peer fails with a code, not a signal.
    local r, err2
    for _ = 1, 100 do
      r, err2 = conn:send("x")
      if not r then break end
      socket.sleep(0.02)
    end
    T.eq(r, nil)
    T.eq(err2, "ssl_write errcode (-80)")
    conn:close()
  end)
end)

T.case("peer sends close-notify", function()
  with_server("-www", function(server)
    local conn = connect(server)
    T.eq(conn:send("GET / HTTP/1.0\r\n\r\n"), 18)
    local data, err
    for _ = 1, 10000 do
      data, err = conn:receive()
      if not data then break end
    end
    T.eq(err, ("ssl_read errcode (%d)"):format(-30848))
    conn:close()
  end)
end)

T.case("release: idempotent, closes the descriptor, later calls fail", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:dohandshake(), true)
    local fd = math.tointeger(conn:getfd())
    T.check(fd >= 0, "descriptor")
    T.check(lfs.symlinkattributes("/proc/self/fd/" .. fd), "descriptor open")
    T.eq(conn:close(), true)
    T.eq(conn:close(), true)
    T.eq(conn:getfd(), -1.0)
    T.eq(math.type(conn:getfd()), "float")
    T.eq(lfs.symlinkattributes("/proc/self/fd/" .. fd), nil, "descriptor closed")
    local code = ("errcode (%d)"):format(BAD_INPUT)
    T.eq(select(2, conn:dohandshake()), code)
    T.eq(select(2, conn:send("x")), "ssl_write " .. code)
    T.eq(select(2, conn:receive(1)), "ssl_read " .. code)
    T.eq(select(2, conn:sni("vireo.test")), code)
    T.eq(select(2, conn:getoption("recv-buffer-size")), "getsockopt SO_RCVBUF failed")
    T.eq(select(2, conn:getoption("send-buffer-size")), "getsockopt SO_SNDBUF failed")
    T.eq(select("#", conn:getstats()), 3)
    conn = nil
    collectgarbage()  -- __gc after close is a no-op
  end)
end)

-- ------------------------------------------------------------ verify

-- A CA, a server certificate it issued for vireo.test (and one that has
-- expired), and a second CA that issued nothing the server shows.
local function openssl(args)
  assert(os.execute(("openssl %s >>%s/req.log 2>&1"):format(args, dir)), "openssl " .. args)
end
local function make_ca(name)
  openssl(("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes " ..
    "-keyout %s/%s.key -out %s/%s.pem -days 2 -subj '/CN=Vireo %s'"):format(dir, name, dir, name, name))
end
make_ca("ca")
make_ca("other-ca")
openssl(("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout %s/server.pem " ..
  "-out %s/server.csr -subj /CN=vireo.test -addext subjectAltName=DNS:vireo.test"):format(dir, dir))
for name, days in pairs({issued = 2, expired = -1}) do
  openssl(("x509 -req -in %s/server.csr -CA %s/ca.pem -CAkey %s/ca.key -CAcreateserial " ..
    "-copy_extensions copy -days %d -out %s/%s.pem"):format(dir, dir, dir, days, dir, name))
end
-- A directory of anchors: the CA among a file that is no certificate and a
-- FIFO (which must not be opened).
os.execute(("mkfifo %s/fifo"):format(dir))
os.execute(("mkdir %s/anchors %s/empty && cp %s/other-ca.pem %s/ca.pem %s/anchors/ && " ..
  "echo not a certificate > %s/anchors/README && mkfifo %s/anchors/fifo"):format(
  dir, dir, dir, dir, dir, dir, dir))

local CA = dir .. "/ca.pem"
local VERIFY_FAILED = -9984      -- the library's certificate-verification failure
local CHAIN_REQUIRED = -30336    -- handshake with verification on and no anchors

-- Runs fn with the log at level error going to a file; returns what it logged.
local function logged(fn)
  local file = dir .. "/verify.log"
  os.remove(file)
  sys.set_log("error", file)
  local ok, err = pcall(fn)
  sys.set_log("fatal")
  if not ok then error(err, 0) end
  return read_file(file)
end

T.case("verify: the handshake requires the anchors' chain and the sni name", function()
  local cases = {
    -- what, server certificate, anchors (nil: no verify), sni, result, logged words
    {"trusted chain, right name", "issued", CA, "vireo.test", "true"},
    {"anchors from a directory", "issued", dir .. "/anchors", "vireo.test", "true"},
    {"trusted chain, no sni: no name to check", "issued", CA, nil, "true"},
    {"without verify, as before", "expired", nil, "other.test", "true"},
    {"wrong name", "issued", CA, "other.test", "false|errcode (" .. VERIFY_FAILED .. ")",
     "The certificate Common Name (CN) does not match with the expected CN"},
    {"another CA", "issued", dir .. "/other-ca.pem", "vireo.test",
     "false|errcode (" .. VERIFY_FAILED .. ")",
     "The certificate is not correctly signed by the trusted CA"},
    {"expired certificate", "expired", CA, "vireo.test", "false|errcode (" .. VERIFY_FAILED .. ")",
     "The certificate validity has expired"},
    {"self-signed server", "cert", CA, "vireo.test", "false|errcode (" .. VERIFY_FAILED .. ")",
     "The certificate is not correctly signed by the trusted CA"},
  }
  for _, c in ipairs(cases) do
    local what, cert, anchors, name, expected, words = table.unpack(c, 1, 6)
    with_server(nil, function(server)
      local conn = connect(server)
      if anchors then T.eq(conn:verify(anchors), true, what .. ": verify") end
      if name then T.eq(conn:sni(name), true, what .. ": sni") end
      local result
      local log = logged(function()
        local ok, err = conn:dohandshake()
        result = err and (tostring(ok) .. "|" .. err) or tostring(ok)
      end)
      T.eq(result, expected, what)
      if words then
        T.check(log:find("[error][lssl_dohandshake]: peer certificate not accepted: ", 1, true)
          and log:find(words, 1, true), what .. ": logged " .. log)
        local _, lines = log:gsub("\n", "")
        T.eq(lines, 1, what .. ": one log line")
      else
        T.eq(log, "", what .. ": nothing logged")
        T.eq(conn:send("x\n"), 2, what .. ": data flows")
      end
      conn:close()
    end, cert, cert == "cert" and "key" or "server")
  end
end)

T.case("verify: a send that runs the handshake fails the same way", function()
  with_server(nil, function(server)
    local conn = connect(server)
    T.eq(conn:verify(dir .. "/other-ca.pem"), true)
    local log = logged(function()
      local r, err, n = conn:send("x")
      T.eq(("%s|%s|%s"):format(tostring(r), err, n), "nil|ssl_write errcode (" .. VERIFY_FAILED .. ")|0")
    end)
    T.check(log:find("[lssl_send]: peer certificate not accepted: The certificate is not correctly", 1,
      true), log)
    conn:close()
  end, "issued", "server")
end)

T.case("verify: anchors that cannot be loaded", function()
  local garbage = dir .. "/garbage.pem"
  local f = assert(io.open(garbage, "w"))
  f:write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
  f:close()
  local cases = {
    -- The library's codes: file I/O, PEM with bad base64, no certificate.
    {"missing file", dir .. "/none.pem", "false|errcode (-15872)"},
    {"malformed file", garbage, "false|errcode (-4396)"},
    {"empty directory", dir .. "/empty", "false|errcode (-10112)"},
    {"a FIFO (never waited on)", dir .. "/fifo", "false|errcode (-15872)"},
  }
  for _, c in ipairs(cases) do
    with_server(nil, function(server)
      local conn = connect(server)
      local ok, err = conn:verify(c[2])
      T.eq(tostring(ok) .. "|" .. tostring(err), c[3], c[1])
      -- The application asked for verification: no peer is trusted now.
      ok, err = conn:dohandshake()
      T.eq(tostring(ok) .. "|" .. tostring(err), "false|errcode (" .. CHAIN_REQUIRED .. ")", c[1])
      conn:close()
      T.eq(select(2, conn:verify(CA)), "errcode (" .. BAD_INPUT .. ")", "after close")
    end, "issued", "server")
  end
end)

local ok, err = pcall(T.run)
os.execute("rm -rf '" .. dir .. "'")
if not ok then error(err, 0) end
