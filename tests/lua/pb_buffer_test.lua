-- pb.buffer: packing by format characters, the buffer object, errors.
local T = require "testlib"
local buffer = require "pb.buffer"

local function hex(s) return buffer.tohex(s) end

T.case("formats", function()
  local cases = {
    {"v", {300}, "AC 02"},
    {"v", {"#0x10"}, "10"},
    {"v", {"-1"}, "FF FF FF FF FF FF FF FF FF 01"},
    {"d", {0x01020304}, "04 03 02 01"},
    {"q", {-2}, "FE FF FF FF FF FF FF FF"},
    {"s", {"ab"}, "02 61 62"},
    {"t", {"ab"}, "02 61 62"},
    {"c", {"ab"}, "61 62"},
    {"bb", {true, false}, "01 00"},
    {"f", {1.5}, "00 00 C0 3F"},
    {"F", {-2}, "00 00 00 00 00 00 00 C0"},
    {"i", {-2}, "FE FF FF FF FF FF FF FF FF 01"},
    {"i", {0x1FFFFFFFF}, "FF FF FF FF FF FF FF FF FF 01"},   -- low 32 bits
    {"j", {-2}, "03"},
    {"u", {-1}, "FF FF FF FF 0F"},
    {"x", {"#0xFFFFFFFF"}, "FF FF FF FF"},
    {"y", {-1}, "FF FF FF FF"},
    {"I", {"#-1"}, "FF FF FF FF FF FF FF FF FF 01"},
    {"J", {math.mininteger}, "FF FF FF FF FF FF FF FF FF 01"},
    {"U", {"#18446744073709551615"}, "FF FF FF FF FF FF FF FF FF 01"},
    {"X", {1}, "01 00 00 00 00 00 00 00"},
    {"Y", {-1}, "FF FF FF FF FF FF FF FF"},
    {"v(v(s))v", {1, 2, "x", 3}, "01 04 02 02 01 78 03"},
    {"()", {}, "00"},
    {"v v", {1, 2}, "01 02"},
  }
  for _, c in ipairs(cases) do
    T.eq(hex(buffer.pack(c[1], table.unpack(c[2]))), c[3], c[1])
  end
  -- A nested value longer than 127 bytes gets a two-byte length.
  T.eq(hex(buffer.pack("(c)", ("z"):rep(200)):sub(1, 3)), "C8 01 7A")
end)

T.case("format and value errors", function()
  local cases = {
    {"unmatch '(' in format", "((v)", 1},
    {"unexpected ')' in format", "v)", 1},
    {"invalid formater: '!'", "v!", 1},
    {"integer format error: 'x1'", "v", "x1"},
    {"integer format error: '1.5'", "v", 1.5},
    {"integer format error: 'inf'", "d", math.huge},
    {"number/'#number' expected for type 'int32', got string", "i", "12"},
    {"number/'#number' expected for type 'uint64', got table", "U", {}},
    {"number/'#number' expected for type 'sfixed32', got nil", "y"},
    {"integer format error: '#12z'", "I", "#12z"},
    {"number expected for type 'float', got string", "f", "x"},
    {"bad argument #2 to 'pb.buffer.pack' (string expected, got boolean)", "s", true},
  }
  for _, c in ipairs(cases) do T.checkerr(c[1], buffer.pack, c[2], c[3]) end
end)

T.case("length prefix", function()
  local b = buffer.new("ab")
  b:pack("cc", "cd", "ef")
  b:pack("#", 3)            -- 1-based offset: "cdef" gets its length
  T.eq(b:tohex(), "61 62 04 63 64 65 66")
  b:pack("#", -1)           -- the last byte alone
  T.eq(b:tohex(), "61 62 04 63 64 65 01 66")
  b:reset()
  b:pack("#", 1)            -- an empty buffer gets a zero length
  T.eq(b:tohex(), "00")
  T.checkerr("encode bytes failed", b.pack, b, "#", 3)
end)

T.case("buffer object", function()
  local b = buffer("x", buffer.new("y"), 7)
  T.eq(b:result(), "xy7")
  T.eq(#b, 3)
  T.check(tostring(b):match("^pb.Buffer: "), tostring(b))
  T.eq(b:pack("v", 1), b)
  T.eq(b:result(2, -2), "y7")
  T.eq(b:result(-2), "7\1")
  T.eq(b:tohex(2, 3), "79 37")
  T.eq(b:result(3, 2), "")
  T.eq(b:result(-100, 100), "xy7\1")
  T.eq(b:reset("a", "b"), b)
  T.eq(b:result(), "ab")
  b:delete()
  T.eq(#b, 0)
  T.eq(b:pack("c", ("q"):rep(5000)):result(), ("q"):rep(5000))  -- usable again, grows
  b:delete()
  b:delete()                -- twice is harmless
  -- The buffer as its own source: what it held before the call.
  b:reset("ab")
  T.eq(b:pack("csc", b, b, ("w"):rep(300)):result(), "abab\4abab" .. ("w"):rep(300))
  T.eq(b:reset(b, b):result(), ("abab\4abab" .. ("w"):rep(300)):rep(2))
  T.eq(buffer.tohex(""), "")
  T.checkerr("string/buffer/slice expected, got nil", buffer.tohex, nil)
  T.checkerr("pb.Buffer expected", buffer.reset, "x")
end)

T.run()
