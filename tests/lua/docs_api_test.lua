-- docs/lua-api.md names every function the native modules register: walks
-- the module tables and the methods of their object metatables in this
-- engine, so that a function added to a module without its documentation
-- fails here. pb follows an outside API and its list changes: only the
-- pointer to that API is checked.
local T = require "testlib"

local source = assert(os.getenv("VIREO_SOURCE_DIR"), "VIREO_SOURCE_DIR")
local f = assert(io.open(source .. "/docs/lua-api.md"))
local doc = f:read("a")
f:close()

local function documented(text) return doc:find(text, 1, true) ~= nil end

-- The local name the document gives each module's table.
local function prefix(module)
  if module == "c.socket" then return "csocket" end  -- "socket" is LuaSocket
  return module:match("[^.]+$")
end

-- The receiver names of the document's method tables, by metatable.
local RECEIVERS = {["Lssl:Connection"] = "conn", ["wt.pcap"] = "cap"}

local function sorted_functions(t)
  local names = {}
  for k, v in pairs(t) do
    if type(v) == "function" and type(k) == "string" and k:sub(1, 2) ~= "__" then
      names[#names + 1] = k
    end
  end
  table.sort(names)
  return names
end

T.case("every module function is in docs/lua-api.md", function()
  local missing, count = {}, 0
  for name, module in pairs(package.loaded) do
    if type(name) == "string" and (name:match("^c%.") or name == "pcap") then
      for _, fn in ipairs(sorted_functions(module)) do
        count = count + 1
        local call = ("%s.%s("):format(prefix(name), fn)
        if not documented("`" .. call) then missing[#missing + 1] = call end
      end
    end
  end
  table.sort(missing)
  T.check(count >= 90, "walked " .. count .. " functions")
  T.eq(table.concat(missing, " "), "", "undocumented")
end)

T.case("every method of the modules' objects is in docs/lua-api.md", function()
  local missing, seen = {}, {}
  for name, meta in pairs(debug.getregistry()) do
    if type(name) == "string" and type(meta) == "table" and
       (name:match("^c%.") or name:match("^Lssl:") or name:match("^wt%.")) then
      local methods = type(meta.__index) == "table" and meta.__index or {}
      local list = sorted_functions(methods)
      if #list > 0 then
        local receiver = RECEIVERS[name]
        T.check(receiver ~= nil, "a receiver name for metatable " .. name)
        seen[name] = true
        for _, m in ipairs(list) do
          local call = ("%s:%s("):format(receiver, m)
          if not documented("`" .. call) then missing[#missing + 1] = call end
        end
      end
    end
  end
  T.check(seen["Lssl:Connection"] and seen["wt.pcap"], "connection and capture methods walked")
  table.sort(missing)
  T.eq(table.concat(missing, " "), "", "undocumented")
end)

T.case("every CENUM name is in docs/lua-api.md", function()
  local missing = {}
  for name in pairs(CENUM) do
    -- The DPI action codes are one documented range.
    if not name:match("^COMM_ACTION_DEVOPS_DPI_") and not documented("`" .. name .. "`") then
      missing[#missing + 1] = name
    end
  end
  table.sort(missing)
  T.eq(table.concat(missing, " "), "", "undocumented")
end)

T.case("pb points to the API it follows", function()
  T.check(documented("https://github.com/starwing/lua-protobuf"), "lua-protobuf named")
  for _, m in ipairs({"pb.io", "pb.buffer", "pb.slice", "pb.conv", "pb.unsafe"}) do
    T.check(documented("`" .. m .. "`"), m)
  end
end)

T.run()
