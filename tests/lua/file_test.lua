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

local function mode(path)
  local attributes = lfs.symlinkattributes(path)
  return attributes and (attributes.mode .. " " .. attributes.permissions)
end

-- Names in `dir` other than the listed ones: a failed or finished copy
-- leaves no temporary file behind.
local function strays(where, known)
  local list = {}
  for name in lfs.dir(where) do
    if name ~= "." and name ~= ".." and not known[name] then list[#list + 1] = name end
  end
  table.sort(list)
  return table.concat(list, ",")
end

T.case("copy_file refuses to copy a file onto itself", function()
  local self_dir = dir .. "/self"
  lfs.mkdir(self_dir)
  local src = self_dir .. "/src"
  write(src, source)
  T.check(os.execute(("ln '%s' '%s/hard' && ln -s src '%s/sym'"):format(src, self_dir, self_dir)))
  -- name, source, destination
  local cases = {
    {"same path", src, src},
    {"hard link", src, self_dir .. "/hard"},
    {"symlink to the source", src, self_dir .. "/sym"},
    {"from the symlink", self_dir .. "/sym", src},
    {"other spelling", src, self_dir .. "/../self/src"},
  }
  for _, c in ipairs(cases) do
    T.eq(cfile.copy_file(c[2], c[3]), false, c[1])
    T.eq(read(src), source, c[1] .. ": source untouched")
    T.eq(cfile.copy_file(c[2], c[3], 3), false, c[1] .. " with an offset")
    T.eq(read(src), source, c[1] .. " with an offset: source untouched")
  end
  T.eq(mode(self_dir .. "/sym"), "link rwxrwxrwx", "the symlink stays a symlink")
  T.eq(strays(self_dir, {src = true, hard = true, sym = true}), "")
end)

T.case("copy_file failures", function()
  local fail_dir = dir .. "/fail"
  lfs.mkdir(fail_dir)
  local dst = fail_dir .. "/dst"
  write(dst, "old contents")
  -- A device is written in place, never replaced; /dev/full refuses every byte.
  T.eq(cfile.copy_file(dir .. "/src600", "/dev/full"), false, "/dev/full")
  T.eq(lfs.attributes("/dev/full", "mode"), "char device", "/dev/full is still a device")
  T.eq(cfile.copy_file(dir .. "/src600", "/dev/null"), true, "a device that takes the bytes")
  -- A directory cannot be read as a file: nothing is opened for writing.
  T.eq(cfile.copy_file(dir, dst), false, "directory source")
  T.eq(read(dst), "old contents", "directory source: destination untouched")
  T.eq(cfile.copy_file(dir .. "/src600", fail_dir), false, "directory destination")
  T.eq(strays(fail_dir, {dst = true}), "")
  -- A destination on a file system too small for the source (set up by
  -- tests/e2e/test_file_copy.py in a private mount namespace).
  local small = os.getenv("VIREO_SMALL_FS")
  if small then
    local big = {}
    for i = 1, 100000 do big[i] = string.char(i % 256) end
    write(dir .. "/big", table.concat(big))
    write(small .. "/dst", "old contents")
    T.eq(cfile.copy_file(dir .. "/big", small .. "/dst"), false, "file system full")
    T.eq(read(small .. "/dst"), "old contents", "full: the old destination is intact")
    T.eq(cfile.copy_file(dir .. "/big", small .. "/new"), false, "full, new destination")
    T.eq(read(small .. "/new"), nil, "full: no cut file appears")
    T.eq(strays(small, {dst = true}), "", "full: no temporary file left")
  else
    print("skipped: full file system case; tests/e2e/test_file_copy.py runs it as root")
  end
end)

T.case("copy_file writes whole files with the usual mode", function()
  local ok_dir = dir .. "/ok"
  lfs.mkdir(ok_dir)
  write(ok_dir .. "/reference", "x")  -- created the way the old copy created files
  T.eq(cfile.copy_file(dir .. "/src600", ok_dir .. "/new"), true, "new destination")
  T.eq(read(ok_dir .. "/new"), source, "new destination bytes")
  T.eq(mode(ok_dir .. "/new"), mode(ok_dir .. "/reference"), "new destination mode")

  write(ok_dir .. "/kept", string.rep("y", 5000))
  T.check(os.execute(("chmod 0640 '%s/kept'"):format(ok_dir)))
  T.eq(cfile.copy_file(dir .. "/src600", ok_dir .. "/kept", 3), true, "existing destination")
  T.eq(read(ok_dir .. "/kept"), source:sub(4), "existing destination bytes")
  T.eq(mode(ok_dir .. "/kept"), "file rw-r-----", "an existing destination keeps its mode")

  -- Through a symlink the file it points at is replaced; the link stays.
  write(ok_dir .. "/target", "old")
  T.check(os.execute(("ln -s target '%s/link'"):format(ok_dir)))
  T.eq(cfile.copy_file(dir .. "/src10", ok_dir .. "/link"), true, "symlink destination")
  T.eq(read(ok_dir .. "/target"), "0123456789", "symlink destination: the target's bytes")
  T.eq(mode(ok_dir .. "/link"), "link rwxrwxrwx", "symlink destination: still a link")
  T.eq(strays(ok_dir, {reference = true, new = true, kept = true, target = true, link = true}),
       "")
end)

T.case("copy_file onto a kernel file writes it in place", function()
  -- Only inside the private network namespace of tests/e2e/test_file_copy.py:
  -- the setting changed is that namespace's own.
  if os.getenv("VIREO_FILE_NETNS") ~= "1" then
    print("skipped: kernel file case; tests/e2e/test_file_copy.py runs it under unshare -n")
    return
  end
  local knob = "/proc/sys/net/ipv4/ip_forward"
  local value = read(knob) == "1\n" and "0\n" or "1\n"
  write(dir .. "/knob", value)
  T.eq(cfile.copy_file(dir .. "/knob", knob), true)
  T.eq(read(knob), value)
end)

T.case("copy_file argument forms", function()
  T.eq(cfile.copy_file(dir .. "/src10"), false)
  T.eq(cfile.copy_file(dir .. "/src10", 5), false)
  T.eq(cfile.copy_file(dir .. "/src10", dir .. "/nodir/dst"), false, "destination cannot open")
end)

T.run()
os.execute("rm -rf '" .. dir .. "'")
