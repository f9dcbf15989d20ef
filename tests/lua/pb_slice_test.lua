-- pb.slice: unpacking by format characters, nested views, errors on
-- malformed input.
local T = require "testlib"
local slice = require "pb.slice"
local buffer = require "pb.buffer"

T.case("formats", function()
  local cases = {
    {"\172\2", "v", {}, {300}},
    {"\255\255\255\255\255\255\255\255\255\1", "v", {}, {-1}},
    {"\4\3\2\1", "d", {}, {0x01020304}},
    {"\254\255\255\255\255\255\255\255", "q", {}, {-2}},
    {"\2ab", "s", {}, {"ab"}},
    {"\2ab\0", "tt", {}, {"ab", ""}},
    {"abc", "cc", {1, 2}, {"a", "bc"}},
    {"\1\0", "bb", {}, {true, false}},
    {"\0\0\192\63", "f", {}, {1.5}},
    {"\0\0\0\0\0\0\0\192", "F", {}, {-2.0}},
    {"\254\255\255\255\15", "i", {}, {-2}},
    {"\3", "j", {}, {-2}},
    {"\255\255\255\255\15", "u", {}, {0xFFFFFFFF}},
    {"\255\255\255\255", "xy", {}, {0xFFFFFFFF, nil}},
    {"\255\255\255\255", "y", {}, {-1}},
    {"\255\255\255\255\255\255\255\255\255\1", "I", {}, {-1}},
    {"\3", "J", {}, {-2}},
    {"\1\0\0\0\0\0\0\0", "X", {}, {1}},
    {"\255\255\255\255\255\255\255\255", "Y", {}, {-1}},
    {"\1\2\3", "v@v", {}, {1, 2, 2}},
    {"\1\2\3", "*v", {3}, {3}},
    {"\1\2\3", "*v", {-1}, {3}},
    {"\1\2\3", "+v", {1}, {2}},
    {"\1\2\3", "v+v", {math.mininteger}, {1, 1}},
    {"\1\2\3", "+v", {math.maxinteger}, {nil}},
    {"\1\2\3", "*v", {100}, {nil}},            -- past the end: the end
    {"\1", "vv", {}, {1, nil}},                -- the end reads as nil
    {"", "c", {0}, {""}},
  }
  for _, c in ipairs(cases) do
    local got = table.pack(slice.unpack(c[1], c[2], table.unpack(c[3])))
    for i = 1, math.max(got.n, #c[4]) do
      T.eq(got[i], c[4][i], ("%q %s #%d"):format(c[1], c[2], i))
    end
  end
end)

T.case("malformed input", function()
  local cases = {
    {"invalid varint value at offset 1", "\128", "v"},
    {"invalid varint value at offset 1", ("\255"):rep(10), "U"},
    {"invalid varint value at offset 2", "\1\255\255", "vv"},
    {"invalid fixed32 value at offset 1", "\1\2\3", "f"},
    {"invalid fixed64 value at offset 2", "\0\1\2\3\4\5\6\7", "vY"},
    {"invalid bytes value at offset 1", "\5abcd", "s"},
    {"invalid bytes value at offset 1", "\255\255\255\255\15", "s"},
    {"invalid sub string at offset 1", "abc", "c", 4},
    {"invalid sub string at offset 1", "abc", "c", -1},
    {"invalid formater: 'z'", "\1", "vz"},
    {"invalid formater: 'z'", "", "z"},
    {"string/buffer/slice expected, got table", {}, "v"},
  }
  for _, c in ipairs(cases) do
    T.checkerr(c[1], slice.unpack, c[2], c[3], c[4])
  end
end)

T.case("nested views", function()
  -- field 1: varint 7; field 2: message { field 1: "hi", field 2: varint 9 }
  local data = buffer.pack("vv v(vsvv)", 8, 7, 18, 10, "hi", 16, 9)
  local s = slice.new(data)
  T.eq(s:unpack("v"), 8)
  T.eq(s:unpack("v"), 7)
  T.eq(s:unpack("v"), 18)
  T.eq(s:enter(), s)
  T.eq(s:level(), 2)
  T.eq(#s, 6)
  T.eq(select("#", s:level(1)), 3)
  local pos, from, to = s:level(1)
  T.eq(pos, #data + 1)      -- the outer cursor is past the value
  T.eq(from .. ":" .. to, "1:" .. #data)
  T.eq(s:unpack("vsvv"), 10)
  T.eq(s:unpack("v"), nil)
  local l, r = s:leave()
  T.eq(l, s)
  T.eq(r, 1)
  T.eq(#s, 0)
  T.eq(s:unpack("*v", 1), 8)
  T.checkerr("level (3) exceed max level 1", s.leave, s, 3)
  T.checkerr("level (9223372036854775807) exceed", s.leave, s, math.maxinteger)
  -- A range view, relative to the current view.
  s:enter(2, -2)
  T.eq(s:result(), data:sub(2, -2))
  T.eq(s:tohex(1, 2), buffer.tohex(data:sub(2, 3)))
  s:enter(1, 1)
  T.eq(s:level(), 3)
  T.eq(s:leave(3) == s, true)
  T.eq(s:level(), 1)
  T.checkerr("bytes wireformat expected at offset 1", slice.new("\5ab").enter, slice.new("\5ab"))
end)

T.case("slice object", function()
  local b = buffer.new("\1\2\3")
  local s = slice(b, 2)           -- a copy of the buffer's bytes 2..3
  b:reset("zzz")
  T.eq(s:result(), "\2\3")
  T.eq(#s, 2)
  T.check(tostring(s):match("^pb.Slice: "), tostring(s))
  T.eq(s:reset("\7\8", 1, 1), s)
  T.eq(s:unpack("v"), 7)
  T.eq(s:unpack("v"), nil)
  T.eq(slice.unpack(slice.new("\1\2"), "vv"), 1)
  s:delete()
  T.eq(#s, 0)
  T.eq(s:result(), "")
  T.eq(s:unpack("v"), nil)
  T.checkerr("bytes wireformat expected", s.enter, s)
  s:delete()
  T.eq(slice.new():level(), 1)
  T.eq(slice.new("\1", 5):result(), "")   -- a range past the end is empty
end)

T.run()
