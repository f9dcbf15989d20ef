// Engine creation. Everything that can raise runs inside one protected call
// so that a failure longjmps only over Lua-owned frames.
#include "host/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/log.h"
#include "modules/core/registry.h"
#include "modules/openers.h"

extern "C" int luaopen_lfs(lua_State* L);

namespace {

void open_standard_libraries(lua_State* L) {
  static const luaL_Reg kLibraries[] = {
      {"_G", luaopen_base},         {LUA_LOADLIBNAME, luaopen_package},
      {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
      {LUA_IOLIBNAME, luaopen_io},  {LUA_OSLIBNAME, luaopen_os},
      {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
      {LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_DBLIBNAME, luaopen_debug},
      {"lfs", luaopen_lfs},         {LUA_BITLIBNAME, luaopen_bit32},
      {nullptr, nullptr}};
  for (const luaL_Reg* lib = kLibraries; lib->func != nullptr; ++lib) {
    luaL_requiref(L, lib->name, lib->func, 1);
    lua_pop(L, 1);
  }
}

// Protected body of engine set-up: libraries, CENUM, native modules.
int equip_engine(lua_State* L) {
  open_standard_libraries(L);
  int top = lua_gettop(L);
  open_library_modules(L);
  install_cenum(L);
  open_core_modules(L);
  register_module(L, "c.crypto", luaopen_c_crypto);
  register_module(L, "c.ssl", luaopen_c_ssl);
  register_module(L, "c.capi", luaopen_c_capi);
  register_module(L, "c.mnf", luaopen_c_mnf);
  register_module(L, "c.arch", luaopen_c_arch);
  register_module(L, "c.socket", luaopen_c_socket);
  lua_settop(L, top);
  return 0;
}

bool global_is_function(lua_State* L, const char* name) {
  bool is_function = lua_getglobal(L, name) == LUA_TFUNCTION;
  lua_pop(L, 1);
  return is_function;
}

}  // namespace

char* read_script_file(const char* script_dir, size_t* length, const char** name) {
  char path[4096];
  struct stat st;
  const char* chosen = "init.bin";
  snprintf(path, sizeof path, "%s/%s", script_dir, chosen);
  if (stat(path, &st) != 0) {
    chosen = "init.lua";
    snprintf(path, sizeof path, "%s/%s", script_dir, chosen);
    if (stat(path, &st) != 0) return nullptr;
  }
  FILE* file = fopen(path, "rbe");
  if (file == nullptr) return nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  char* contents = static_cast<char*>(malloc(size > 0 ? size : 1));
  if (contents == nullptr || fread(contents, 1, size, file) != size) {
    free(contents);
    fclose(file);
    return nullptr;
  }
  fclose(file);
  *length = size;
  *name = chosen;
  return contents;
}

int lcmd_load_file(lua_State* L, const char* script_dir) {
  size_t length = 0;
  const char* name = nullptr;
  char* contents = read_script_file(script_dir, &length, &name);
  if (contents == nullptr) return -1;
  lua_pushstring(L, script_dir);
  lua_setglobal(L, "rootpath");
  int status = luaL_loadbufferx(L, contents, length, name, nullptr);
  if (status == LUA_OK) status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (status != LUA_OK) {
    LOG_FATAL("lcmd_load_file", "luaL_dofile %s failed :%s", name, lua_tostring(L, -1));
    free(contents);
    return -1;
  }
  free(contents);
  return 0;
}

lua_State* create_engine(const char* script_dir) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return nullptr;
  lua_pushcfunction(L, equip_engine);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    lua_close(L);
    return nullptr;
  }
  int top = lua_gettop(L);
  if (lcmd_load_file(L, script_dir) == 0 && global_is_function(L, "lcmd_init") &&
      global_is_function(L, "lcmd_runmsg")) {
    lua_settop(L, top);
    return L;
  }
  lua_close(L);
  return nullptr;
}

int lcmd_init_all(const char*, const char*, const char*, const char*, int, const char* const*) {
  // Placeholder until the start sequence lands: the start fails.
  LOG_FATAL("app_lcmd_init", "failed init lua state");
  return -1;
}
