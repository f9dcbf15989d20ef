// c.kernel: the application's channel to a packet engine. This system runs
// the user-space engine (CENUM.USERSPACE_ENGINE), so every function answers
// locally: nothing is sent to or read from a kernel.
#include <stdlib.h>

#include <cmath>
#include <cstdint>

#include "modules/core/module.h"
#include "modules/openers.h"

namespace {

// Nothing to deliver to a kernel-side engine.
int lkernel_noop(lua_State*) { return 0; }

// Saturating conversion of a Lua number to a 32-bit signed count.
int32_t to_count(lua_Number value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<lua_Number>(INT32_MAX)) return INT32_MAX;
  if (value <= static_cast<lua_Number>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// read(handle, count, flags) -> a string of `count` zero bytes.
int lkernel_read(lua_State* L) {
  if (lua_gettop(L) != 3) return 0;
  int32_t count = to_count(luaL_checknumber(L, 2));
  if (count < 0) return 0;
  char* buffer = static_cast<char*>(calloc(static_cast<size_t>(count) + 1, 1));
  if (buffer == nullptr) return 0;
  // Only a Lua memory error can escape here, after which the process is
  // short of memory anyway.
  lua_pushlstring(L, buffer, static_cast<size_t>(count));
  free(buffer);
  return 1;
}

int lkernel_get_engine(lua_State* L) {
  lua_newtable(L);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"send", lkernel_noop},
    {"call", lkernel_noop},
    {"read", lkernel_read},
    {"set_engine", lkernel_noop},
    {"get_engine", lkernel_get_engine},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_c_kernel(lua_State* L) { return module_open(L, kFunctions); }
