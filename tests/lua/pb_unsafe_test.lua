-- pb.unsafe: pb over pointers and lengths; and pb's functions taking the
-- sub-modules' byte values (slices, buffers) as data.
local T = require "testlib"
local pb = require "pb"
local unsafe = require "pb.unsafe"
local slice = require "pb.slice"
local buffer = require "pb.buffer"

-- A FileDescriptorSet by hand: t.proto with message M { optional int32 a = 1; }.
local schema = buffer.pack("v(vsv(vsv(vsvvvvvv)))", 10, 10, "t.proto", 34, 10, "M", 18,
                           10, "a", 24, 1, 32, 1, 40, 5)
local message = "\8\150\1"   -- a = 150

T.case("pointers of byte values", function()
  local cases = {
    {"abc", 3},
    {"", 0},
    {buffer.new("abcd"), 4},
    {slice.new("abcde", 2), 4},
  }
  for _, c in ipairs(cases) do
    local p, n = unsafe.touserdata(c[1])
    T.eq(type(p), "userdata")
    T.eq(n, c[2])
    T.eq(slice.new(unsafe.slice(p, n)):result(), c[1] == "" and "" or
         (type(c[1]) == "string" and c[1] or c[1]:result()))
  end
  local null, n = unsafe.touserdata({})
  T.eq(n, 0)
  T.checkerr("userdata expected, got userdata", unsafe.slice, null, 0)
end)

T.case("argument errors", function()
  local p = unsafe.touserdata("x")
  local cases = {
    {"userdata expected, got boolean", unsafe.load, true, 1},
    {"userdata expected, got nil", unsafe.slice, nil, 1},
    {"userdata expected, got string", unsafe.decode, "M", "x", 1},
    {"length must not be negative", unsafe.slice, p, -1},
    {"number expected, got nil", unsafe.load, p},
    {"invalid option 'shared'", unsafe.use, "shared"},
  }
  for _, c in ipairs(cases) do T.checkerr(c[1], c[2], c[3], c[4]) end
  T.eq(unsafe.use("global"), true)
  T.eq(unsafe.use("local"), true)
end)

T.case("load and decode through pointers, slices and buffers", function()
  local p, n = unsafe.touserdata(schema)
  local ok, read = unsafe.load(p, n)
  T.eq(ok, true)
  T.eq(read, select(2, pb.load(schema)))   -- the same answer as pb.load
  T.eq(read, #schema + 1, "pb.load's offset: one past the bytes read")
  T.eq(pb.load(slice.new(schema)), true)
  T.eq(pb.load(buffer.new(schema)), true)
  local mp, mn = unsafe.touserdata(message)
  local forms = {
    unsafe.decode("M", mp, mn),
    pb.decode("M", unsafe.slice(mp, mn)),
    pb.decode("M", slice.new("\0" .. message, 2)),
    pb.decode("M", buffer.new(message)),
  }
  for i, t in ipairs(forms) do T.eq(t.a, 150, "form " .. i) end
  T.eq(pb.encode("M", {a = 150}, buffer.new("\1")):result(), "\1" .. message)
end)

T.run()
