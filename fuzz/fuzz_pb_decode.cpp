// The pb module's decoder: protocol-buffer bytes from outside decoded into
// Lua tables through the test schema (tests/lua/fixtures/pbtest.proto), then
// encoded again. The first byte picks the type and the decoding options.
#include <stdlib.h>

#include <cstdint>
#include <lua.hpp>

#include "modules/openers.h"

namespace {

const char* const kTypes[] = {"vireo.test.All", "vireo.test.Scalars", "vireo.test.Item",
                              "vireo.test.Legacy"};
const char* const kEnumOptions[] = {"enum_as_name", "enum_as_value"};
const char* const kIntOptions[] = {"int64_as_number", "int64_as_string"};
const char* const kDefaultOptions[] = {"auto_default_values", "use_default_values",
                                       "no_default_values"};

lua_State* new_engine() {
  lua_State* L = luaL_newstate();
  if (L == nullptr) abort();
  luaL_openlibs(L);
  luaL_requiref(L, "pb", luaopen_pb, 0);
  lua_setglobal(L, "pb");
  return L;
}

// Decodes, re-encodes and decodes the encoding again. Malformed bytes may
// raise an error (a text); whatever decodes must encode and decode again.
const char kRoundTrip[] = R"(
local type_name, bytes, enum_opt, int_opt, default_opt = ...
pb.option(enum_opt); pb.option(int_opt); pb.option(default_opt)
local ok, t = pcall(pb.decode, type_name, bytes)
if not ok then assert(type(t) == "string") return end
local encoded = pb.encode(type_name, t)
assert(type(pb.decode(type_name, encoded)) == "table")
)";

lua_State* decoding_engine() {
  static lua_State* L = [] {
    lua_State* engine = new_engine();
    if (luaL_dostring(engine, "assert(pb.loadfile('" VIREO_FUZZ_PB_SET "'))") != LUA_OK) {
      fprintf(stderr, "%s\n", lua_tostring(engine, -1));
      abort();
    }
    if (luaL_loadstring(engine, kRoundTrip) != LUA_OK) abort();
    lua_setglobal(engine, "round_trip");
    return engine;
  }();
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned selector = data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  lua_State* L = decoding_engine();
  lua_getglobal(L, "round_trip");
  lua_pushstring(L, kTypes[selector % 4]);
  lua_pushlstring(L, bytes, length);
  lua_pushstring(L, kEnumOptions[(selector >> 2) % 2]);
  lua_pushstring(L, kIntOptions[(selector >> 3) % 2]);
  lua_pushstring(L, kDefaultOptions[(selector >> 4) % 3]);
  if (lua_pcall(L, 5, 0, 0) != LUA_OK) {
    fprintf(stderr, "round trip raised: %s\n", lua_tostring(L, -1));
    abort();
  }
  lua_settop(L, 0);
  // Free this run's garbage now: libFuzzer scans for leaks after any run
  // whose allocations and frees do not balance.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
