// Openers of the native modules ("c.*", "pcap", "pb"), each the only exported
// symbol of its binding file. Registered by the module table, modules/registry.
#pragma once

#include <lua.hpp>

int luaopen_c_kernel(lua_State* L);
int luaopen_c_regex(lua_State* L);
int luaopen_c_sys(lua_State* L);
int luaopen_c_thread(lua_State* L);
int luaopen_c_time(lua_State* L);
int luaopen_c_file(lua_State* L);
int luaopen_c_capi(lua_State* L);
int luaopen_c_arch(lua_State* L);
int luaopen_c_crypto(lua_State* L);
int luaopen_c_ssl(lua_State* L);
int luaopen_c_socket(lua_State* L);
int luaopen_c_mnf(lua_State* L);
int luaopen_pcap(lua_State* L);
#ifdef VIREO_WITH_PB
int luaopen_pb(lua_State* L);
#endif
