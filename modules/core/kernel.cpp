// c.kernel: the application's channel to a packet engine. This system runs
// the user-space engine (CENUM.USERSPACE_ENGINE), so every function answers
// locally: nothing is sent to or read from a kernel.
#include <stdlib.h>

#include <cstdint>

#include "modules/core/module.h"
#include "modules/openers.h"

namespace {

// Nothing to deliver to a kernel-side engine.
int lkernel_noop(lua_State*) { return 0; }

// read(handle, count, flags) -> a string of `count` zero bytes.
int lkernel_read(lua_State* L) {
  if (lua_gettop(L) != 3) return 0;
  int32_t count = saturate_i32(luaL_checknumber(L, 2));
  if (count < 0) return 0;
  char* buffer = static_cast<char*>(calloc(static_cast<size_t>(count) + 1, 1));
  if (buffer == nullptr) return 0;
  if (push_owned_bytes(L, buffer, static_cast<size_t>(count)) != LUA_OK) return lua_error(L);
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
