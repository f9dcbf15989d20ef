// Openers of the native modules ("c.*", "pcap", "pb"), each the only exported
// symbol of its binding file, and of the Lua libraries beside them. Registered
// by the module table, modules/registry.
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
int luaopen_pb_buffer(lua_State* L);
int luaopen_pb_slice(lua_State* L);
int luaopen_pb_conv(lua_State* L);
int luaopen_pb_io(lua_State* L);
int luaopen_pb_unsafe(lua_State* L);
#endif

// Openers of Debian's Lua libraries that every engine also receives; their
// headers are C without linkage guards, so they are declared here.
extern "C" {
int luaopen_cjson(lua_State* L);
int luaopen_socket_core(lua_State* L);
int luaopen_socket_unix(lua_State* L);
int luaopen_mime_core(lua_State* L);
int luaopen_lfs(lua_State* L);
}
