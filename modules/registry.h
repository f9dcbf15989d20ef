// Which modules every engine receives, in which order.
#pragma once

#include <lua.hpp>

// "cjson", "pcap", "socket.core", "socket.unix", "mime.core", "pb".
void open_library_modules(lua_State* L);
// The global constants table CENUM.
void install_cenum(lua_State* L);
// "c.kernel", "c.regex", "c.sys", "c.thread", "c.time", "c.file".
void open_core_modules(lua_State* L);
// Registers one module as require would (global flag off); the module table
// is left on the stack.
void register_module(lua_State* L, const char* name, lua_CFunction opener);
