-- pb.conv: the wire conversions of 32- and 64-bit integers and floats.
local T = require "testlib"
local conv = require "pb.conv"

T.case("conversions", function()
  local cases = {
    {"encode_int32", -1, -1},               -- sign-extended to 64 bits
    {"encode_int32", 0x100000005, 5},
    {"decode_int32", 0xFFFFFFFE, -2},
    {"encode_uint32", -1, 0xFFFFFFFF},
    {"decode_uint32", 0x1FFFFFFFF, 0xFFFFFFFF},
    {"encode_sint32", -2147483648, 0xFFFFFFFF},
    {"decode_sint32", 0xFFFFFFFE, 2147483647},
    {"encode_sint64", math.mininteger, -1},
    {"decode_sint64", -1, math.mininteger},
    {"encode_sint64", "#-3", 5},
    {"encode_sint64", "0x10", 32},
    {"decode_sint32", " 3 ", -2},
    {"encode_float", 1.0, 0x3F800000},
    {"encode_float", -1e300, 0xFF800000},   -- out of range: an infinity
    {"decode_float", 0x3F800000, 1.0},
    {"encode_double", -2.0, -0x4000000000000000},
    {"decode_double", 0x3FF0000000000000, 1.0},
  }
  for _, c in ipairs(cases) do
    local got = conv[c[1]](c[2])
    T.eq(got, c[3], c[1] .. "(" .. tostring(c[2]) .. ")")
    T.eq(math.type(got), math.type(c[3]), c[1] .. " result type")
  end
end)

T.case("64-bit results follow pb's int64 option", function()
  local pb = require "pb"
  local slice = require "pb.slice"
  local cases = {
    -- option, function, argument, result
    {"int64_as_string", conv.encode_int32, -1, "#18446744073709551615"},
    {"int64_as_string", conv.decode_sint64, 3, -2},                 -- fits 32 bits
    {"int64_as_string", conv.decode_sint64, "#0x1FFFFFFFF", "#-4294967296"},
    {"int64_as_hexstring", conv.encode_sint64, "#0x100000000", "#0x200000000"},
    {"int64_as_hexstring", conv.decode_sint64, "#0x1FFFFFFFF", "#-0x100000000"},
    {"int64_as_string", function(s) return slice.unpack(s, "q") end,
     "\0\0\0\0\1\0\0\0", "#4294967296"},
    {"int64_as_number", conv.encode_int32, -1, -1},
  }
  for _, c in ipairs(cases) do
    pb.option(c[1])
    local ok, got = pcall(c[2], c[3])
    pb.option "int64_as_number"
    T.check(ok, got)
    T.eq(got, c[4], c[1] .. " " .. tostring(c[3]))
  end
end)

T.case("errors", function()
  T.checkerr("number/string expected, got nil", conv.encode_int32, nil)
  T.checkerr("number/string expected, got table", conv.decode_sint64, {})
  T.checkerr("integer format error: '1x'", conv.encode_uint32, "1x")
  T.checkerr("integer format error: '#'", conv.encode_uint32, "#")
  T.checkerr("integer format error: '0.5'", conv.decode_int32, 0.5)
  T.checkerr("number expected, got string", conv.encode_float, "x")
end)

T.run()
