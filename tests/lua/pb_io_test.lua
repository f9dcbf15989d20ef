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

T.case("standard output", function()
  T.eq(pbio.write("pb.io.write ", 1, buffer.new("\n")), true)
  T.checkerr("bad argument #1 to 'pb.io.write' (string expected, got boolean)", pbio.write, true)
end)

T.run()
os.execute("rm -rf '" .. dir .. "'")
