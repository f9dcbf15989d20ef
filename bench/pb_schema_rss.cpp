// The resident memory of an engine with the 50-type benchmark schema loaded
// (with an argument: the descriptor set's path) or without (none): creates an
// engine as the daemon does, loads the schema, collects garbage, prints
// "ready <Lua heap KiB>", then waits until its standard input closes so that
// scripts/bench can read its resident size.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "bench/bench_util.h"
#include "host/engine.h"

int main(int argc, char** argv) {
  std::string dir = bench::make_scratch_dir("vireo-bench-pb-rss-");
  FILE* script = fopen((dir + "/init.lua").c_str(), "w");
  if (script == nullptr) return 2;
  fputs("function lcmd_init() end\nfunction lcmd_runmsg() end\n", script);
  fclose(script);
  lua_State* L = create_engine(dir.c_str());
  bench::remove_tree(dir);
  if (L == nullptr) return 2;
  if (argc > 1) {
    const char* load =
        "local f = assert(io.open(..., 'rb')) local s = f:read('a') f:close()"
        " assert(require('pb').load(s))";
    if (luaL_loadstring(L, load) != LUA_OK) return 2;
    lua_pushstring(L, argv[1]);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      fprintf(stderr, "%s\n", lua_tostring(L, -1));
      return 2;
    }
  }
  lua_gc(L, LUA_GCCOLLECT, 0);
  printf("ready %d\n", lua_gc(L, LUA_GCCOUNT, 0));
  fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  lua_close(L);
  return 0;
}
