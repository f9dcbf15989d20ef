#include "modules/core/protected_push.h"

int protected_push(lua_State* L, lua_CFunction push, void* data) {
  // Neither push allocates: a light C function and a light userdata.
  lua_pushcfunction(L, push);
  lua_pushlightuserdata(L, data);
  return lua_pcall(L, 1, 1, 0);
}
