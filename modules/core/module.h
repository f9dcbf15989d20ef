// Opening pattern shared by every native module: check that the interpreter
// core matches (version 503, 64-bit integers and doubles), build one
// pre-sized table of functions without upvalues and leave it on the stack.
// No module sets a global.
#pragma once

#include <lua.hpp>

// Pushes the module table; returns 1 (the opener's result count).
int module_open(lua_State* L, const luaL_Reg* functions);
