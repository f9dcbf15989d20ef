-- The "pb" library module (lua-protobuf's interface on our own codec): round
-- trips, bytes checked against protoc, options, introspection, hooks,
-- default tables, states, lenient loading and malformed input.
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
  choice = "object",
  color = "BLUE",
  colors = {"RED", "GREEN", "BLUE"},
  legacy = {id = 9, serial = 5, packed_ints = {1, 2}, loose_ints = {3, 4}, extra = {e = 3}},
  child = {code = 5, maybe = 0, choice = "code"},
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
legacy { id: 9 serial: 5 packed_ints: [1, 2] loose_ints: [3, 4] Extra { e: 3 } }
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
  for _, t in ipairs({plain, mapped, {text = "chosen", choice = "text"}, {}}) do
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
  T.eq(decoded.choice, "code", "the oneof's name holds the member read")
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
  same(all3.colors, {}, "proto3 arrays and maps are there, empty")
  same(all3.counts, {})
  pb.option("use_default_values")
  same(pb.decode("vireo.test.Legacy", ""), {id = 7, label = "none", level = "HIGH",
                                             packed_ints = {}, loose_ints = {}})
  pb.option("use_default_metatable")
  local meta = pb.decode("vireo.test.Legacy", "\x08\x01")
  T.check(getmetatable(meta) == pb.defaults("vireo.test.Legacy"))
  T.eq(rawget(meta, "label"), nil)
  T.eq(meta.label, "none", "defaults through the metatable")
  T.eq(meta.id, 1)
  pb.option("no_default_values")
  T.eq(next(pb.decode("vireo.test.Scalars", "")), nil)
  pb.option("decode_default_array")
  same(pb.decode("vireo.test.Legacy", ""), {packed_ints = {}, loose_ints = {}})
  pb.option("no_decode_default_array")
  pb.option("decode_default_message")
  same(pb.decode("vireo.test.All", "").legacy, {})
  pb.option("no_decode_default_message")
  pb.option("auto_default_values")
  local defaults = pb.defaults("vireo.test.Legacy")
  T.check(defaults.__index == defaults)
  defaults.__index = nil
  same(defaults, {id = 7, label = "none", level = "HIGH"})
  pb.defaults("vireo.test.Legacy", nil)  -- made anew on next use
  T.eq(pb.defaults("vireo.test.Legacy").id, 7)
  pb.option("enum_as_value")
  T.eq(pb.defaults("vireo.test.Scalars").f_int32, 0)
  pb.option("enum_as_name")
end)

T.case("encode_default_values writes proto3 zeros; proto3 skips them otherwise", function()
  T.eq(pb.encode("vireo.test.Item", {name = "", count = 0, color = "RED"}), "")
  pb.option("encode_default_values")
  T.eq(pb.encode("vireo.test.Item", {name = "", count = 0}), "\x0a\x00\x10\x00")
  pb.option("no_encode_default_values")
  T.eq(pb.encode("vireo.test.All", {code = 0}), "\x58\x00", "a oneof member is always written")
  T.eq(pb.encode("vireo.test.All", {maybe = 0}), "\x80\x01\x00", "so is proto3 optional")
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
  T.eq(pb.encode("vireo.test.Scalars", {f_int64 = "#-0x10"}), pb.encode("vireo.test.Scalars", {f_int64 = -16}))
  pb.option("int64_as_hexstring")
  T.eq(pb.decode("vireo.test.Scalars", bytes).f_uint64, "#0xFFFFFFFFFFFFFFFF")
  pb.option("int64_as_number")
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
  same({pb.field("vireo.test.All", "code")}, {"code", 11, "int32", nil, "optional", "choice", 0})
  local names = {}
  for name, number in pb.fields("vireo.test.All") do names[#names + 1] = name .. "=" .. number end
  T.eq(#names, 16)
  T.eq(names[16], "maybe=16")
  local values = {}
  for name, number in pb.fields("vireo.test.Color") do values[name] = number end
  same(values, {RED = 0, GREEN = 1, BLUE = 2})
  T.eq(pb.typefmt("sint64"), "J")
  T.eq(pb.typefmt("J"), "sint64")
  T.eq(pb.typefmt(".vireo.test.Item"), "message")
  T.eq(pb.typefmt("nothing"), "!")
end)

T.case("clear removes one type or everything", function()
  pb.clear("vireo.test.Item")
  T.eq(T.count(pb.type("vireo.test.Item")), 0)
  T.checkerr("type 'vireo.test.Item' does not exists", pb.encode, "vireo.test.Item", {})
  local bytes = pb.encode("vireo.test.All", {item = {name = "x"}, code = 1})
  T.eq(bytes, "\x58\x01", "a field of a cleared type is left out")
  T.eq(pb.decode("vireo.test.All", "\x12\x03\x0a\x01x").item, nil, "and skipped when read")
  pb.clear("vireo.test.All", "code")
  T.eq(pb.field("vireo.test.All", "code"), nil)
  pb.clear()
  T.eq(T.count(pb.type("vireo.test.All")), 0)
  T.eq(pb.loadfile(main_set), true)
  T.eq(select(3, pb.type("vireo.test.Item")), "message", "loading brings it back")
end)

T.case("hooks run after decoding and before encoding", function()
  local seen = {}
  pb.option("enable_hooks")
  T.eq(pb.hook("vireo.test.Item", function(t) seen[#seen + 1] = t.name; t.hooked = true end), nil)
  pb.hook("vireo.test.Color", function(v) return v:lower() end)
  local t = pb.decode("vireo.test.All", pb.encode("vireo.test.All",
    {items = {{name = "a"}, {name = "b", color = "BLUE"}}}))
  T.eq(table.concat(seen, ","), "a,b")
  T.eq(t.items[2].hooked, true)
  T.eq(t.items[2].color, "blue")
  T.eq(t.color, "RED", "defaults are not hooked")
  pb.option("disable_hooks")
  T.eq(pb.decode("vireo.test.Item", "\x18\x02").color, "BLUE")
  T.check(pb.hook("vireo.test.Item", nil) ~= nil, "the old hook comes back")
  pb.hook("vireo.test.Color", nil)
  pb.option("enable_enchooks")
  pb.encode_hook("vireo.test.Item", function(v) return {name = v} end)
  T.eq(pb.encode("vireo.test.All", {items = {"x"}}), "\x1a\x03\x0a\x01x")
  pb.encode_hook("vireo.test.Item", nil)
  pb.option("disable_enchooks")
  T.checkerr("function expected, got boolean", pb.hook, "vireo.test.Item", true)
  T.checkerr("type not found", pb.hook, "no.Such")
end)

T.case("hooks may clear types or drop the state in the middle of a call", function()
  local bytes = pb.encode("vireo.test.All", {items = {{name = "a"}, {name = "b"}}, code = 4})
  local old = pb.state()
  pb.option("enable_hooks")
  pb.hook("vireo.test.Item", function()
    pb.clear("vireo.test.Item")
    pb.state(nil)  -- the call goes on with the state it started with
    collectgarbage()
  end)
  local t = pb.decode("vireo.test.All", bytes)
  T.eq(#t.items, 1, "the second item's type is gone")
  T.eq(t.code, 4)
  pb.state(old)
  pb.option("disable_hooks")
  T.eq(T.count(pb.type("vireo.test.Item")), 0)
  T.eq(pb.loadfile(main_set), true)
  pb.hook("vireo.test.Item", nil)
  T.eq(#pb.decode("vireo.test.All", bytes).items, 2)
end)

T.case("pack and unpack by field number order", function()
  local bytes = pb.pack("vireo.test.Item", "n", 3, "GREEN")
  T.eq(bytes, pb.encode("vireo.test.Item", {name = "n", count = 3, color = "GREEN"}))
  same({pb.unpack("vireo.test.Item", bytes)}, {"n", 3, "GREEN"})
  same({pb.unpack("vireo.test.Item", "")}, {"", 0, "RED"}, "proto3 defaults for absent fields")
  T.checkerr("(number/'#number' expected for field 'count', got table)",
    pb.pack, "vireo.test.Item", "n", {})
end)

T.case("states: each holds its own types; pb.state(nil) starts afresh", function()
  local old = pb.state(nil)
  T.eq(T.count(pb.type("vireo.test.Item")), 0)
  same({pb.load("")}, {true, 1}, "an empty set loads")
  local mine = pb.state(old)
  T.eq(select(3, pb.type("vireo.test.Item")), "message")
  T.eq(tostring(mine):match("^pb.State"), "pb.State")
  mine:setdefault()
  T.eq(T.count(pb.type("vireo.test.Item")), 0)
  pb.state(old)
end)

T.case("loading is lenient: merged by name, references resolved when used", function()
  local old = pb.state(nil)
  -- A type used before its file is loaded encodes as an empty message.
  T.eq(pb.loadfile(compile("pbtest_orphan.proto", "orphan.pb", false)), true)
  T.eq(pb.encode("vireo.orphan.Orphan", {gone = {x = 1}}), "\x0a\x00")
  same(pb.decode("vireo.orphan.Orphan", "\x0a\x02\x08\x01"), {gone = {}})
  -- A second definition of a type merges with the first.
  T.eq(pb.loadfile(compile("pbtest_conflict.proto", "conflict.pb", false)), true)
  T.eq(pb.loadfile(main_set), true)
  T.eq(select(3, pb.field("vireo.test.Item", 1)), "string", "the later field of number 1 wins")
  T.eq(pb.load(read_file(compile("pbtest_conflict.proto", "conflict.pb", false))), true)
  T.eq(pb.field("vireo.test.Item", "name"), nil)
  T.eq(select(2, pb.field("vireo.test.Item", "count")), 2, "other fields stay")
  pb.state(old)
end)

T.case("hex and byte helpers", function()
  T.eq(pb.tohex("\x0a\x03\xff"), "0A 03 FF")
  T.eq(pb.tohex("\x0a\x03\xff", -2), "03 FF")
  T.eq(pb.fromhex("0a 03ff"), "\x0a\x03\xff")
  T.eq(pb.result("abcdef", 2, 3), "bc")
end)

T.case("malformed input: clean errors, state intact", function()
  local item = pb.encode("vireo.test.Item", {name = "abcdef", count = 3})
  local self_ref = {}
  self_ref.child = self_ref
  local cases = {
    -- {what, function, expected text, arguments...}
    {"truncated length-delimited", pb.decode, "unfinished bytes (len 6 at offset 3)", "vireo.test.Item", item:sub(1, 4)},
    {"bad length", pb.decode, "invalid bytes length: 0 (at offset 2)", "vireo.test.Item", "\x0a\xff"},
    {"truncated varint", pb.decode, "invalid varint value at offset 2", "vireo.test.Item", "\x10\xff"},
    {"overlong varint", pb.decode, "invalid varint value at offset 1", "vireo.test.Item", ("\xff"):rep(11)},
    {"wrong wire type", pb.decode, "type mismatch for field 'name' at offset 2, bytes expected for type string, got gend",
      "vireo.test.Item", "\x0c"},
    {"wrong wire type in a repeated field", pb.decode,
      "type mismatch for repeated field 'items' at offset 2, bytes expected for type message, got varint",
      "vireo.test.All", "\x18\x01"},
    {"unknown field cut short", pb.decode, "invalid fixed64 value at offset 2", "vireo.test.Item", "\x49\x01"},
    {"unknown type in encode", pb.encode, "type 'no.Such' does not exists", "no.Such", {}},
    {"unknown type in decode", pb.decode, "type 'no.Such' does not exists", "no.Such", ""},
    {"bytes not a string", pb.decode, "string/buffer/slice expected, got table",
      "vireo.test.Item", {}},
    {"message not a table", pb.encode, "table expected, got string", "vireo.test.Item", "x"},
    {"string for int32", pb.encode, "number/'#number' expected for field 'f_int32', got string",
      "vireo.test.Scalars", {f_int32 = "abc"}},
    {"float for int32", pb.encode, "integer format error: '1.5'", "vireo.test.Scalars", {f_int32 = 1.5}},
    {"bad integer text", pb.encode, "integer format error: '#12z'", "vireo.test.Scalars", {f_int64 = "#12z"}},
    {"table for bool", pb.encode, "boolean expected for field 'f_bool', got table", "vireo.test.Scalars", {f_bool = {}}},
    {"table for string", pb.encode, "string expected for field 'f_string', got table", "vireo.test.Scalars", {f_string = {}}},
    {"string for double", pb.encode, "number expected for field 'f_double', got string", "vireo.test.Scalars", {f_double = "x"}},
    {"number for message", pb.encode, "table expected at field 'scalars', got number", "vireo.test.All", {scalars = 5}},
    {"string for repeated", pb.encode, "table expected at field 'items', got string", "vireo.test.All", {items = "x"}},
    {"number in repeated message", pb.encode, "table expected at field 'items', got number", "vireo.test.All", {items = {{}, 1}}},
    {"bad map value", pb.encode, "number/'#number' expected for field 'value', got string", "vireo.test.All", {counts = {a = "x"}}},
    {"bad map key", pb.encode, "string expected for field 'key', got boolean", "vireo.test.All", {counts = {[true] = 1}}},
    {"unknown enum name", pb.encode, "can not encode unknown enum 'PURPLE' at field 'color'", "vireo.test.All", {color = "PURPLE"}},
    {"boolean for enum", pb.encode, "number/string expected at enum field 'color', got boolean", "vireo.test.All", {color = true}},
    {"table that contains itself", pb.encode, "message nesting too deep", "vireo.test.All", self_ref},
    {"invalid option", pb.option, "invalid option 'no_such'", "no_such"},
  }
  for _, c in ipairs(cases) do
    local what, f, text = c[1], c[2], c[3]
    local ok, err = pcall(f, table.unpack(c, 4))
    T.check(not ok and tostring(err):find(text, 1, true), what .. ": " .. tostring(err))
  end
  same({pb.load("\xff\xff\xff")}, {false, 1}, "garbage descriptor set: false and the offset")
  same({pb.load("\x0a\x02\x12\x03")}, {false, 4}, "a truncated package name")
  same({pb.load("\x0a\x04\x22\x02\x12\x00")}, {false, 7}, "a field without a name")
  local value, message = pb.loadfile(tmp .. "/none.pb")
  T.eq(value, nil)
  T.check(message:find("none.pb: No such file", 1, true), message)
  same(pb.decode("vireo.test.Item", "\x00\x01\x2b\x2c"), {name = "", count = 0, color = "RED"},
    "unknown fields, even of number 0 and group markers, are skipped")
  collectgarbage()
  same(pb.decode("vireo.test.Item", item), {name = "abcdef", count = 3, color = "RED"}, "after all")
  same({pb.type("vireo.test.Item")}, {".vireo.test.Item", "Item", "message"})
end)

T.run()
os.execute("rm -rf " .. tmp)
