#include "modules/core/module.h"

int module_open(lua_State* L, const luaL_Reg* functions) {
  luaL_checkversion(L);
  int count = 0;
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) ++count;
  lua_createtable(L, 0, count);
  luaL_setfuncs(L, functions, 0);
  return 1;
}
