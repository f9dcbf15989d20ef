/* The memory floor for the daemon: a bare program holding one Lua state with
 * the standard libraries and the same Debian library modules the engines
 * register (built as lua_floor_rss_std: the standard libraries only). Prints
 * "ready" once equipped, then waits until its standard input closes, so that
 * the caller can read its resident size. */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdio.h>
#include <unistd.h>

int luaopen_cjson(lua_State* L);
int luaopen_socket_core(lua_State* L);
int luaopen_socket_unix(lua_State* L);
int luaopen_mime_core(lua_State* L);
int luaopen_lfs(lua_State* L);

int main(void) {
#ifdef LUA_FLOOR_STD_ONLY
  static const luaL_Reg modules[] = {{NULL, NULL}};
#else
  static const luaL_Reg modules[] = {{"cjson", luaopen_cjson},
                                     {"socket.core", luaopen_socket_core},
                                     {"socket.unix", luaopen_socket_unix},
                                     {"mime.core", luaopen_mime_core},
                                     {"lfs", luaopen_lfs},
                                     {NULL, NULL}};
#endif
  lua_State* L = luaL_newstate();
  if (L == NULL) return 1;
  luaL_openlibs(L);
  for (const luaL_Reg* m = modules; m->name != NULL; ++m) {
    luaL_requiref(L, m->name, m->func, 0);
    lua_pop(L, 1);
  }
  lua_gc(L, LUA_GCCOLLECT, 0);
  printf("ready\n");
  fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  lua_close(L);
  return 0;
}
