-- c.file: directory check and copying with a skipped prefix.
local T = require "testlib"
local cfile = require "c.file"

local dir = T.tmpdir()

local function write(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local data = f:read("a")
  f:close()
  return data
end

local source = {}
for i = 0, 599 do source[#source + 1] = string.char(i % 251) end
source = table.concat(source)
write(dir .. "/src600", source)
write(dir .. "/src10", "0123456789")
write(dir .. "/empty", "")

T.case("access_dir", function()
  T.eq(cfile.access_dir(dir), true)
  T.eq(cfile.access_dir(dir .. "/src10"), false, "a file")
  T.eq(cfile.access_dir(dir .. "/missing"), false)
  T.eq(cfile.access_dir(), false)
  T.eq(cfile.access_dir(dir, dir), false, "two arguments")
  T.eq(cfile.access_dir(1), false, "not a string")
end)

T.case("copy_file offsets", function()
  local cases = {
    -- name, src, offset argument, expected result, expected destination
    {"whole", "src600", nil, true, source},
    {"offset 3", "src600", 3, true, source:sub(4)},
    {"offset on a chunk border", "src600", 256, true, source:sub(257)},
    {"offset past a chunk", "src600", 300, true, source:sub(301)},
    {"float offset ignored", "src600", 3.0, true, source},
    {"string offset ignored", "src600", "3", true, source},
    {"negative offset", "src600", -5, true, source},
    {"offset equals size", "src10", 10, false, nil},
    {"offset beyond size", "src10", 11, false, nil},
    {"low 32 bits only", "src10", (1 << 32) + 2, true, "23456789"},
    {"empty source", "empty", nil, false, nil},
    {"missing source", "missing", nil, false, nil},
  }
  for i, c in ipairs(cases) do
    local dst = dir .. "/dst" .. i
    T.eq(cfile.copy_file(dir .. "/" .. c[2], dst, c[3]), c[4], c[1])
    T.eq(read(dst), c[5], c[1] .. " destination")
  end
end)

T.case("copy_file argument forms", function()
  T.eq(cfile.copy_file(dir .. "/src10"), false)
  T.eq(cfile.copy_file(dir .. "/src10", 5), false)
  T.eq(cfile.copy_file(dir .. "/src10", dir .. "/nodir/dst"), false, "destination cannot open")
end)

T.run()
os.execute("rm -rf '" .. dir .. "'")
