// The pb module's descriptor loader: bytes from outside handed to pb.load as
// a FileDescriptorSet in a fresh pb state; every type it accepts is then
// used (fields listed, defaults built, the same bytes decoded, an empty
// table encoded), so lazily resolved references and merged types get
// exercised too. Nothing but a Lua error text may come out.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <lua.hpp>

#include "modules/openers.h"

namespace {

const char kLoad[] = R"(
local bytes = ...
pb.state(nil)
local ok = pb.load(bytes)
if not ok then return end
pb.load(bytes)  -- a second load merges into the first
for name, _, kind in pb.types() do
  for field in pb.fields(name) do assert(field) end
  if kind ~= "enum" then
    pb.defaults(name)
    local decoded, t = pcall(pb.decode, name, bytes)
    assert(decoded or type(t) == "string")
    local encoded, err = pcall(pb.encode, name, {})
    assert(encoded or type(err) == "string")
  end
end
)";

lua_State* engine() {
  static lua_State* L = [] {
    lua_State* created = luaL_newstate();
    if (created == nullptr) abort();
    luaL_openlibs(created);
    luaL_requiref(created, "pb", luaopen_pb, 0);
    lua_setglobal(created, "pb");
    if (luaL_loadstring(created, kLoad) != LUA_OK) abort();
    lua_setglobal(created, "load_and_use");
    return created;
  }();
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = engine();
  lua_getglobal(L, "load_and_use");
  lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    fprintf(stderr, "pb.load and use raised: %s\n", lua_tostring(L, -1));
    abort();
  }
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
