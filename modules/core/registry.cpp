// Module registration for every engine (main, worker, unit-test).
#include "modules/core/registry.h"

#include "modules/openers.h"

// Openers of Debian's Lua libraries; their headers are C without linkage
// guards, so they are declared here.
extern "C" {
int luaopen_cjson(lua_State* L);
int luaopen_socket_core(lua_State* L);
int luaopen_socket_unix(lua_State* L);
int luaopen_mime_core(lua_State* L);
}

void register_module(lua_State* L, const char* name, lua_CFunction opener) {
  luaL_requiref(L, name, opener, 0);
}

void open_library_modules(lua_State* L) {
  register_module(L, "cjson", luaopen_cjson);
  register_module(L, "pcap", luaopen_pcap);
  register_module(L, "socket.core", luaopen_socket_core);
  register_module(L, "socket.unix", luaopen_socket_unix);
  register_module(L, "mime.core", luaopen_mime_core);
#ifdef VIREO_WITH_PB
  register_module(L, "pb", luaopen_pb);
#endif
}

void install_cenum(lua_State* L) {
  lua_newtable(L);
  lua_setglobal(L, "CENUM");
}

void open_core_modules(lua_State* L) {
  register_module(L, "c.kernel", luaopen_c_kernel);
  register_module(L, "c.regex", luaopen_c_regex);
  register_module(L, "c.sys", luaopen_c_sys);
  register_module(L, "c.thread", luaopen_c_thread);
  register_module(L, "c.time", luaopen_c_time);
  register_module(L, "c.file", luaopen_c_file);
}
