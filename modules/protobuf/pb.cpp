// Placeholder: the module's functions come with its own change.
#include "modules/core/module.h"
#include "modules/openers.h"

int luaopen_pb(lua_State* L) {
  static const luaL_Reg functions[] = {{nullptr, nullptr}};
  return module_open(L, functions);
}
