-- pb.io: whole files in binary form and standard output.
local T = require "testlib"
local pbio = require "pb.io"
local buffer = require "pb.buffer"

local dir = T.tmpdir()

T.case("dump and read", function()
  local path = dir .. "/bytes"
  local bytes = "\0\r\n\255" .. ("x"):rep(10000)   -- past the first read
  T.eq(pbio.dump(path, bytes, buffer.new("b"), 12), true)
  T.eq(pbio.read(path), bytes .. "b12")
  T.eq(pbio.dump(path), true)                        -- truncates
  T.eq(pbio.read(path), "")
end)

T.case("load", function()
  local pb = require "pb"
  -- A FileDescriptorSet by hand: io.proto with message IoLoaded { optional int32 a = 1; }.
  local schema = buffer.pack("v(vsv(vsv(vsvvvvvv)))", 10, 10, "io.proto", 34, 10, "IoLoaded",
                             18, 10, "a", 24, 1, 32, 1, 40, 5)
  local path = dir .. "/io.pb"
  T.eq(pbio.dump(path, schema), true)
  T.eq(pb.type("IoLoaded"), nil)
  local ok, read = pbio.load(path)
  T.eq(ok, true)
  T.eq(read, select(2, pb.load(schema)))
  T.eq(pb.decode("IoLoaded", "\8\7").a, 7)
  T.eq(pbio.dump(path, "\10\255"), true)   -- a truncated set: pb.load's answer
  T.eq(pbio.load(path), false)
end)

T.case("failures", function()
  local cases = {
    {pbio.read, {dir .. "/missing"}, dir .. "/missing: No such file or directory"},
    {pbio.dump, {dir, "x"}, dir .. ": Is a directory"},
    {pbio.read, {dir}, dir .. ": Is a directory"},
    {pbio.load, {dir .. "/missing"}, dir .. "/missing: No such file or directory"},
  }
  for _, c in ipairs(cases) do
    local value, message = c[1](table.unpack(c[2]))
    T.eq(value, nil, c[3])
    T.eq(message, c[3])
  end
  T.checkerr("bad argument #2 to 'pb.io.dump' (string expected, got table)", pbio.dump, dir .. "/t", {})
end)

T.case("standard streams", function()
  -- A child engine (this test application, run by ut) copies its standard
  -- input to its standard output.
  local child, input = dir .. "/copy.lua", dir .. "/input"
  local bytes = "a\0b\r\n\255" .. ("y"):rep(5000)
  T.eq(pbio.dump(child, "local io = require 'pb.io' assert(io.write(io.read(), '.'))"), true)
  T.eq(pbio.dump(input, bytes), true)
  local p = io.popen(("%q %q < %q"):format(rootpath .. "/ut", child, input), "r")
  local out = p:read("a")
  p:close()
  T.eq(out, bytes .. ".")
  T.eq(pbio.write("pb.io.write ", 1, buffer.new("\n")), true)
  T.checkerr("bad argument #1 to 'pb.io.write' (string expected, got boolean)", pbio.write, true)
end)

T.run()
os.execute("rm -rf '" .. dir .. "'")
