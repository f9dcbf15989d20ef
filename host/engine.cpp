// Engine creation, script loading and the start calls. Module set-up runs
// inside one protected call so that a failure longjmps only over Lua-owned
// frames; the rest holds nothing a destructor would have to free.
#include "host/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "common/bundle.h"
#include "common/constants.h"
#include "common/log.h"
#include "host/host_context.h"
#include "modules/core/app_call.h"
#include "modules/registry.h"

namespace {

// Collector settings of every engine (main, workers, console, ut), chosen for
// a small device: a new cycle starts as soon as the last one ends (Lua's
// default pause of 200 waits until the heap has doubled). Objects with
// finalizers, such as each accepted LuaSocket connection (about 8.5 KB),
// count in that estimate until their finalizer has run, so under steady
// requests the default lets the heap grow to tens of MB between cycles;
// with 100 it stays within a few hundred KB of the live data and a request
// costs no more CPU (README, "Memory"). The step multiplier keeps Lua's
// default. The application may set others (collectgarbage "setpause").
constexpr int kCollectorPause = 100;
constexpr int kCollectorStepMul = 200;

// Protected body of engine set-up: every entry of the module table, then the
// optional preparation passed as the argument.
int equip_engine(lua_State* L) {
  open_engine_modules(L);
  if (lua_iscfunction(L, 1)) {
    lua_pushvalue(L, 1);
    lua_call(L, 0, 0);
  }
  return 0;
}

bool global_is_function(lua_State* L, const char* name) {
  bool is_function = lua_getglobal(L, name) == LUA_TFUNCTION;
  lua_pop(L, 1);
  return is_function;
}

// Every engine needs these two; a missing one is named, since the caller's
// own line only says that the engine failed.
bool has_entry_points(lua_State* L, const char* script_dir) {
  bool complete = true;
  for (const char* name : {"lcmd_init", "lcmd_runmsg"}) {
    if (!global_is_function(L, name)) {
      LOG_FATAL("create_engine", "the application in %s defines no function %s", script_dir, name);
      complete = false;
    }
  }
  return complete;
}

// Loads `contents` as a chunk named `name`: decoded first when it is a
// bundle. Pushes the chunk or an error message; returns the load status, or
// -1 (nothing pushed) when a bundle cannot be decoded.
int load_contents(lua_State* L, const char* contents, size_t length, const char* name) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(contents);
  if (!is_script_bundle(bytes, length)) {
    return luaL_loadbufferx(L, contents, length, name, nullptr);
  }
  BundleHeader header = bundle_header_read(bytes);
  size_t chunk_length = 0;
  unsigned char* chunk =
      decode_bundle(header, bytes + kBundleHeaderSize, length - kBundleHeaderSize, &chunk_length);
  if (chunk == nullptr) return -1;
  uint32_t version;
  memcpy(&version, header.version, sizeof version);
  host_context().bundle_version.store(version);
  int status =
      luaL_loadbufferx(L, reinterpret_cast<const char*>(chunk), chunk_length, name, nullptr);
  free(chunk);
  return status;
}

// Says which file was wanted and why it gave nothing: init.bin shadows
// init.lua as soon as it exists, readable or not.
void report_unreadable_script(const char* script_dir) {
  struct stat st;
  for (const char* name : {"init.bin", "init.lua"}) {
    char path[kPathSize];
    snprintf(path, sizeof path, "%s/%s", script_dir, name);
    if (stat(path, &st) == 0) {
      LOG_FATAL("lcmd_load_file", "%s cannot be read as the application%s", path,
                name[5] == 'b' ? " (init.lua is not tried while init.bin exists)" : "");
      return;
    }
  }
  LOG_FATAL("lcmd_load_file", "no application: neither %s/init.bin nor %s/init.lua exists",
            script_dir, script_dir);
}

}  // namespace

char* read_script_file(const char* script_dir, size_t* length, const char** name) {
  char path[kPathSize];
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
  if (contents == nullptr) {
    report_unreadable_script(script_dir);
    return -1;
  }
  lua_pushstring(L, script_dir);
  lua_setglobal(L, "rootpath");
  int status = load_contents(L, contents, length, name);
  if (status == -1) {
    free(contents);
    return -1;
  }
  if (status == LUA_OK) status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (status != LUA_OK) {
    LOG_FATAL("lcmd_load_file", "luaL_dofile %s failed :%s", name, app_error_text(L, -1));
    free(contents);
    return -1;
  }
  free(contents);
  return 0;
}

lua_State* create_engine(const char* script_dir, lua_CFunction prepare) {
  // The modules reach the host through its services from the first engine on.
  install_host_services();
  lua_State* L = luaL_newstate();
  if (L == nullptr) return nullptr;
  // Nothing built while equipping is garbage: collecting meanwhile would
  // only walk the growing heap again and again (lua.c does the same).
  lua_gc(L, LUA_GCSTOP, 0);
  lua_pushcfunction(L, equip_engine);
  if (prepare != nullptr) {
    lua_pushcfunction(L, prepare);
  } else {
    lua_pushnil(L);
  }
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    lua_close(L);
    return nullptr;
  }
  lua_gc(L, LUA_GCRESTART, 0);
  lua_gc(L, LUA_GCSETPAUSE, kCollectorPause);
  lua_gc(L, LUA_GCSETSTEPMUL, kCollectorStepMul);
  int top = lua_gettop(L);
  if (lcmd_load_file(L, script_dir) == 0 && has_entry_points(L, script_dir)) {
    lua_settop(L, top);
    return L;
  }
  lua_close(L);
  return nullptr;
}

int call_boot(lua_State* L, const char* tmppath, const char* datapath) {
  // "lcmd_boot failed :%s"
  static const AppCall kBoot = {"lcmd_boot", "lcmd_boot", "lcmd_boot", true, 0, false, nullptr};
  const char* const args[] = {tmppath, datapath};
  return app_call(L, kBoot, 2, args);
}

namespace {

// lcmd_init(config_path, messages...): 0, or -1 after logging. A string (or
// number) result is the application's error text.
int call_init(lua_State* L, const char* config_path, int count, const char* const* messages) {
  static const AppCall kInit = {"lcmd_init", "app_lcmd_init", "lcmd_init", false, 1, true, nullptr};
  // app_call never raises, so the argument list may own its memory.
  std::vector<const char*> args{config_path};
  args.insert(args.end(), messages, messages + count);
  return app_call(L, kInit, count + 1, args.data());
}

}  // namespace

int lcmd_init_all(const char* luapath, const char* tmppath, const char* datapath,
                  const char* config_path, int count, const char* const* messages) {
  HostContext& context = host_context();
  lua_State* L = create_engine(luapath);
  if (L == nullptr) {
    LOG_FATAL("app_lcmd_init", "failed init lua state");
    return -1;
  }
  context.luapath = luapath;
  context.tmppath = tmppath != nullptr ? tmppath : "";
  context.has_datapath = datapath != nullptr;
  context.datapath = datapath != nullptr ? datapath : "";
  int top = lua_gettop(L);
  if (call_boot(L, tmppath, datapath) != 0 || call_init(L, config_path, count, messages) != 0) {
    lua_close(L);
    context.main_engine = nullptr;
    return -1;
  }
  lua_settop(L, top);
  context.main_engine = L;
  return 0;
}
