// The module table: what every engine (main, worker, unit-test) receives and
// in which order, walked by one loop as Lua's linit.c does. Standard
// libraries become globals; Debian's Lua libraries and our native modules are
// registered as require would (package.loaded only); the global CENUM table
// of named constants comes between the library modules and the core modules.
#pragma once

#include <lua.hpp>

// Opens every entry of the table; the stack is left as it was found. Raises
// on failure (a version mismatch, memory): call it inside a protected call.
void open_engine_modules(lua_State* L);
