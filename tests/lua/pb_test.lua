-- The "pb" library module: round trips, bytes checked against protoc,
-- options, introspection and malformed input.
local T = require "testlib"

local has_pb, pb = pcall(require, "pb")
if not has_pb then
  print("skipped: pb module not built (VIREO_WITH_PB=OFF)")
  return
end
if not os.execute("protoc --version >/dev/null 2>&1") then
  print("skipped: protoc not installed")
  return
end

local fixtures = os.getenv("VIREO_SOURCE_DIR") .. "/tests/lua/fixtures"
local tmp = T.tmpdir()

local function sh(command)
  local ok = os.execute(command)
  if not ok then error("command failed: " .. command, 2) end
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  return data
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

-- Descriptor set of `proto` (in the fixtures) at tmp/<out>.
local function compile(proto, out, include_imports)
  local path = tmp .. "/" .. out
  sh(("protoc -I %s %s -o %s %s/%s"):format(fixtures, include_imports and "--include_imports" or "",
    path, fixtures, proto))
  return path
end

-- protoc's binary encoding of a text-format message, and its text decoding.
local function protoc_encode(type_name, text)
  write_file(tmp .. "/in.txt", text)
  sh(("protoc -I %s --encode=%s %s/pbtest.proto < %s/in.txt > %s/out.bin"):format(
    fixtures, type_name, fixtures, tmp, tmp))
  return read_file(tmp .. "/out.bin")
end

local function protoc_decode(type_name, bytes)
  write_file(tmp .. "/in.bin", bytes)
  sh(("protoc -I %s --decode=%s %s/pbtest.proto < %s/in.bin > %s/out.txt"):format(
    fixtures, type_name, fixtures, tmp, tmp))
  return read_file(tmp .. "/out.txt")
end

local function show(v)
  if type(v) == "string" then return ("%q"):format(v) end
  return tostring(v) .. (math.type(v) == "float" and " (float)" or "")
end

-- Deep equality, integers and floats told apart.
local function same(actual, expected, path)
  path = path or "value"
  if type(actual) ~= type(expected) or math.type(actual) ~= math.type(expected) then
    error(("%s: expected %s, got %s"):format(path, show(expected), show(actual)), 0)
  end
  if type(actual) ~= "table" then
    if actual ~= expected then
      error(("%s: expected %s, got %s"):format(path, show(expected), show(actual)), 0)
    end
    return
  end
  for k, v in pairs(expected) do same(actual[k], v, path .. "." .. tostring(k)) end
  for k, v in pairs(actual) do
    if expected[k] == nil then error(("%s.%s: unexpected %s"):format(path, tostring(k), show(v)), 0) end
  end
end

local main_set = compile("pbtest.proto", "pbtest.pb", true)

-- Every scalar type at awkward values, and the same in text format.
local scalars = {
  f_double = 0.1, f_float = 1.5, f_int32 = -42, f_int64 = math.mininteger,
  f_uint32 = 4294967295, f_uint64 = -1, f_sint32 = -5, f_sint64 = math.maxinteger,
  f_fixed32 = 123456, f_fixed64 = 1 << 40, f_sfixed32 = -7, f_sfixed64 = -(1 << 40),
  f_bool = true, f_string = "h\xc3\xa9llo", f_bytes = "\0\255\1",
}
local scalars_text = [[
scalars { f_double: 0.1 f_float: 1.5 f_int32: -42 f_int64: -9223372036854775808
  f_uint32: 4294967295 f_uint64: 18446744073709551615 f_sint32: -5
  f_sint64: 9223372036854775807 f_fixed32: 123456 f_fixed64: 1099511627776
  f_sfixed32: -7 f_sfixed64: -1099511627776 f_bool: true f_string: "h\303\251llo"
  f_bytes: "\000\377\001" }
]]

-- Nested, repeated, packed, oneof, enums, proto2 and proto3 optional.
local plain = {
  scalars = scalars,
  item = {name = "one", count = 1, color = "GREEN"},
  items = {{name = "a", count = 2}, {name = "b", color = "BLUE"}},
  packed = {1, -2, 300},
  packed_signed = {-1, 0, math.maxinteger},
  names = {"x", "", "z"},
  object = {name = "obj"},
  color = "BLUE",
  colors = {"RED", "GREEN", "BLUE"},
  legacy = {id = 9, serial = 5, packed_ints = {1, 2}, loose_ints = {3, 4}},
  child = {code = 5, maybe = 0},
  maybe = 0,
}
local plain_text = scalars_text .. [[
item { name: "one" count: 1 color: GREEN }
items { name: "a" count: 2 }
items { name: "b" color: BLUE }
packed: [1, -2, 300]
packed_signed: [-1, 0, 9223372036854775807]
names: "x" names: "" names: "z"
object { name: "obj" }
color: BLUE
colors: [RED, GREEN, BLUE]
legacy { id: 9 serial: 5 packed_ints: [1, 2] loose_ints: [3, 4] }
child { code: 5 maybe: 0 }
maybe: 0
]]

local mapped = {
  counts = {a = 1, b = -2, [""] = 0},
  by_id = {[5] = {name = "five"}, [-1] = {count = 3}, [math.maxinteger] = {}},
}
local mapped_text = [[
counts { key: "a" value: 1 } counts { key: "b" value: -2 } counts { key: "" value: 0 }
by_id { key: 5 value { name: "five" } } by_id { key: -1 value { count: 3 } }
by_id { key: 9223372036854775807 value {} }
]]

T.case("loadfile and load accept protoc's descriptor sets", function()
  T.eq(pb.loadfile(main_set), true)
  T.eq(pb.load(read_file(main_set)), true, "loading the same set again")
  T.eq(select("#", pb.type("vireo.test.All")), 3)
end)

T.case("round trip of every field kind", function()
  pb.option("no_default_values")
  for _, t in ipairs({plain, mapped, {text = "chosen"}, {}}) do
    same(pb.decode("vireo.test.All", pb.encode("vireo.test.All", t)), t)
  end
  pb.option("auto_default_values")
end)

T.case("bytes match protoc --encode; protoc --decode reads ours", function()
  local ours = pb.encode(".vireo.test.All", plain)
  T.eq(ours, protoc_encode("vireo.test.All", plain_text), "bytes without maps")
  -- Map entry order on the wire is free; protoc prints maps sorted.
  local expected = protoc_decode("vireo.test.All", protoc_encode("vireo.test.All", mapped_text))
  T.eq(protoc_decode("vireo.test.All", pb.encode("vireo.test.All", mapped)), expected, "maps")
end)

T.case("packed and unpacked wire forms", function()
  T.eq(pb.encode("vireo.test.All", {packed = {1, 2, 3}}), "\x22\x03\x01\x02\x03")
  T.eq(pb.encode("vireo.test.Legacy", {serial = 0, loose_ints = {1, 2}}), "\x20\x00\x30\x01\x30\x02")
  -- Parsers take either form for either kind of field.
  same(pb.decode("vireo.test.All", "\x20\x01\x20\x02").packed, {1, 2})
  same(pb.decode("vireo.test.Legacy", "\x32\x02\x01\x02").loose_ints, {1, 2})
end)

T.case("oneof holds its last member", function()
  local bytes = pb.encode("vireo.test.All", {text = "t"}) .. pb.encode("vireo.test.All", {code = 3})
  local decoded = pb.decode("vireo.test.All", bytes)
  T.eq(decoded.code, 3)
  T.eq(decoded.text, nil)
end)

T.case("enums: names or numbers in, names (or numbers) out", function()
  T.eq(pb.encode("vireo.test.All", {color = 2}), pb.encode("vireo.test.All", {color = "BLUE"}))
  T.eq(pb.decode("vireo.test.All", "\x60\x07").color, 7, "unknown number of an open enum")
  pb.option("enum_as_value")
  T.eq(pb.decode("vireo.test.All", "\x60\x02").color, 2)
  pb.option("enum_as_name")
  T.eq(pb.decode("vireo.test.All", "\x60\x02").color, "BLUE")
  T.eq(pb.enum("vireo.test.Color", "GREEN"), 1)
  T.eq(pb.enum(".vireo.test.Color", 2), "BLUE")
  T.eq(T.count(pb.enum("vireo.test.Color", 9)), 0)
end)

T.case("default values by option", function()
  local empty3 = pb.decode("vireo.test.Scalars", "")
  T.eq(empty3.f_int32, 0, "proto3 gets defaults automatically")
  T.eq(empty3.f_string, "")
  T.eq(empty3.f_bool, false)
  local all3 = pb.decode("vireo.test.All", "")
  T.eq(all3.maybe, nil, "proto3 optional has presence")
  T.eq(all3.code, nil, "oneof members stay absent")
  T.eq(all3.color, "RED")
  T.eq(next(pb.decode("vireo.test.Legacy", "")), nil, "proto2 gets none automatically")
  pb.option("use_default_values")
  same(pb.decode("vireo.test.Legacy", ""), {id = 7, label = "none", level = "HIGH", serial = 0})
  pb.option("no_default_values")
  T.eq(next(pb.decode("vireo.test.Scalars", "")), nil)
  pb.option("auto_default_values")
  same(pb.defaults("vireo.test.Legacy"), {id = 7, label = "none", level = "HIGH", serial = 0})
end)

T.case("int64_as_string keeps 64-bit values exact as text", function()
  local big = {f_int64 = math.mininteger, f_uint64 = -1, f_sint64 = 5, f_fixed64 = 1 << 32}
  local bytes = pb.encode("vireo.test.Scalars", big)
  pb.option("int64_as_string")
  pb.option("no_default_values")
  local decoded = pb.decode("vireo.test.Scalars", bytes)
  pb.option("int64_as_number")
  pb.option("auto_default_values")
  same(decoded, {f_int64 = "#-9223372036854775808", f_uint64 = "#18446744073709551615",
                 f_sint64 = 5, f_fixed64 = "#4294967296"})
  T.eq(pb.encode("vireo.test.Scalars", decoded), bytes, "the strings encode back")
  T.eq(pb.encode("vireo.test.Scalars", {f_int64 = "0x10"}), pb.encode("vireo.test.Scalars", {f_int64 = 16}))
end)

T.case("decode fills a given table and skips unknown fields", function()
  local into = {keep = true}
  local bytes = "\x98\x06\x01" .. pb.encode("vireo.test.Item", {name = "n"}) -- field 99 first
  T.check(pb.decode("vireo.test.Item", bytes, into) == into)
  T.eq(into.keep, true)
  T.eq(into.name, "n")
end)

T.case("type and field introspection", function()
  same({pb.type("vireo.test.All")}, {".vireo.test.All", "All", "message"})
  same({pb.type(".vireo.test.All.CountsEntry")}, {".vireo.test.All.CountsEntry", "CountsEntry", "map"})
  same({pb.type("vireo.test.Color")}, {".vireo.test.Color", "Color", "enum"})
  T.eq(T.count(pb.type("vireo.test.Nope")), 0)
  local seen = {}
  for name, basename, kind in pb.types() do seen[name] = basename .. "/" .. kind end
  T.eq(seen[".vireo.test.Legacy"], "Legacy/message")
  T.eq(seen[".vireo.test.All.ByIdEntry"], "ByIdEntry/map")
  same({pb.field("vireo.test.Legacy", "id")}, {"id", 1, "int32", 7, "optional"})
  same({pb.field("vireo.test.Legacy", 4)}, {"serial", 4, "uint64", nil, "required"})
  same({pb.field("vireo.test.All", "packed")}, {"packed", 4, "int32", nil, "packed"})
  same({pb.field("vireo.test.All", "items")}, {"items", 3, ".vireo.test.Item", nil, "repeated"})
  same({pb.field("vireo.test.All", "code")}, {"code", 11, "int32", nil, "optional", "choice"})
  local names = {}
  for name, number in pb.fields("vireo.test.All") do names[#names + 1] = name .. "=" .. number end
  T.eq(#names, 16)
  T.eq(names[16], "maybe=16")
end)

T.case("clear removes one type or everything", function()
  pb.clear("vireo.test.Item")
  T.eq(T.count(pb.type("vireo.test.Item")), 0)
  T.checkerr("does not exist", pb.encode, "vireo.test.Item", {})
  T.eq(pb.decode("vireo.test.All", pb.encode("vireo.test.All", {item = {name = "x"}})).item.name, "x")
  pb.clear()
  T.eq(T.count(pb.type("vireo.test.All")), 0)
  T.eq(pb.loadfile(main_set), true)
  T.eq(select(3, pb.type("vireo.test.Item")), "message", "loading brings it back")
end)

T.case("malformed input: clean errors, state intact", function()
  local item = pb.encode("vireo.test.Item", {name = "abcdef", count = 3})
  local self_ref = {}
  self_ref.child = self_ref
  local conflict = read_file(compile("pbtest_conflict.proto", "conflict.pb", false))
  local orphan = read_file(compile("pbtest_orphan.proto", "orphan.pb", false))
  local cases = {
    -- {what, function, expected text; a raised error unless `returns`}
    {"truncated length-delimited", pb.decode, "malformed", returns = "nil", "vireo.test.Item", item:sub(1, 4)},
    {"truncated varint", pb.decode, "malformed", returns = "nil", "vireo.test.Item", "\x10\xff"},
    {"overlong varint", pb.decode, "malformed", returns = "nil", "vireo.test.Item", ("\xff"):rep(11)},
    {"end group without start", pb.decode, "malformed", returns = "nil", "vireo.test.Item", "\x0c"},
    {"field number zero", pb.decode, "malformed", returns = "nil", "vireo.test.Item", "\x00\x01"},
    {"invalid UTF-8 in a proto3 string", pb.decode, "malformed", returns = "nil", "vireo.test.Item", "\x0a\x01\xff"},
    {"garbage descriptor set", pb.load, "invalid descriptor set", returns = "false", "\xff\xff\xff"},
    {"conflicting type", pb.load, "vireo.test.Item", returns = "false", conflict},
    {"missing import", pb.load, "pbtest_missing.proto", returns = "false", orphan},
    {"no such file", pb.loadfile, "cannot open", returns = "false", tmp .. "/none.pb"},
    {"unknown type in encode", pb.encode, "type 'no.Such' does not exist", "no.Such", {}},
    {"unknown type in decode", pb.decode, "type 'no.Such' does not exist", "no.Such", ""},
    {"bytes not a string", pb.decode, "bad argument #2", "vireo.test.Item", {}},
    {"message not a table", pb.encode, "bad argument #2", "vireo.test.Item", "x"},
    {"string for int32", pb.encode, "integer expected for field 'vireo.test.Scalars.f_int32', got string",
      "vireo.test.Scalars", {f_int32 = "abc"}},
    {"float for int32", pb.encode, "integer expected for field 'vireo.test.Scalars.f_int32'",
      "vireo.test.Scalars", {f_int32 = 1.5}},
    {"int32 overflow", pb.encode, "out of range for field 'vireo.test.Scalars.f_int32'",
      "vireo.test.Scalars", {f_int32 = 1 << 31}},
    {"negative uint32", pb.encode, "out of range for field 'vireo.test.Scalars.f_uint32'",
      "vireo.test.Scalars", {f_uint32 = -1}},
    {"number for bool", pb.encode, "boolean expected for field 'vireo.test.Scalars.f_bool', got number",
      "vireo.test.Scalars", {f_bool = 1}},
    {"table for string", pb.encode, "string expected for field 'vireo.test.Scalars.f_string', got table",
      "vireo.test.Scalars", {f_string = {}}},
    {"string for double", pb.encode, "number expected for field 'vireo.test.Scalars.f_double'",
      "vireo.test.Scalars", {f_double = "x"}},
    {"number for message", pb.encode, "table expected for field 'vireo.test.All.scalars', got number",
      "vireo.test.All", {scalars = 5}},
    {"string for repeated", pb.encode, "table expected for field 'vireo.test.All.items', got string",
      "vireo.test.All", {items = "x"}},
    {"number in repeated message", pb.encode, "table expected for field 'vireo.test.All.items', got number",
      "vireo.test.All", {items = {{}, 1}}},
    {"bad map value", pb.encode, "integer expected for field 'vireo.test.All.counts', got string",
      "vireo.test.All", {counts = {a = "x"}}},
    {"bad map key", pb.encode, "string expected for field 'vireo.test.All.counts', got boolean",
      "vireo.test.All", {counts = {[true] = 1}}},
    {"unknown enum name", pb.encode, "unknown enum value 'PURPLE' for field 'vireo.test.All.color'",
      "vireo.test.All", {color = "PURPLE"}},
    {"table that contains itself", pb.encode, "nested deeper than 100 levels", "vireo.test.All", self_ref},
    {"invalid option", pb.option, "invalid option 'no_such'", "no_such"},
  }
  for _, c in ipairs(cases) do
    local what, f, text = c[1], c[2], c[3]
    if c.returns then
      local value, message = f(table.unpack(c, 4))
      T.eq(tostring(value), c.returns, what)
      T.check(type(message) == "string" and message:find(text, 1, true), what .. ": " .. tostring(message))
    else
      local ok, err = pcall(f, table.unpack(c, 4))
      T.check(not ok and tostring(err):find(text, 1, true), what .. ": " .. tostring(err))
    end
  end
  collectgarbage()
  same(pb.decode("vireo.test.Item", item), {name = "abcdef", count = 3, color = "RED"}, "after all")
  same({pb.type("vireo.test.Item")}, {".vireo.test.Item", "Item", "message"})
end)

T.run()
os.execute("rm -rf " .. tmp)
