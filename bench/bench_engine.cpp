// Engine creation with the full module set against a bare Lua state with the
// standard libraries and the Debian library modules. Both load the same
// minimal application (the two entry points an engine requires) and are
// closed again in the timed loop.
#include <stdio.h>

#include <string>

#include "bench/bench_util.h"
#include "host/engine.h"
#include "modules/openers.h"

namespace {

std::string g_dir;

void BM_ours(benchmark::State& state) {
  for (auto _ : state) {
    lua_State* L = create_engine(g_dir.c_str());
    if (L == nullptr) {
      state.SkipWithError("create_engine failed");
      break;
    }
    lua_close(L);
  }
}

void BM_floor(benchmark::State& state) {
  static const luaL_Reg kModules[] = {{"cjson", luaopen_cjson},
                                      {"socket.core", luaopen_socket_core},
                                      {"socket.unix", luaopen_socket_unix},
                                      {"mime.core", luaopen_mime_core},
                                      {"lfs", luaopen_lfs},
                                      {nullptr, nullptr}};
  std::string script = g_dir + "/init.lua";
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    for (const luaL_Reg* m = kModules; m->name != nullptr; ++m) {
      luaL_requiref(L, m->name, m->func, 0);
      lua_pop(L, 1);
    }
    if (luaL_dofile(L, script.c_str()) != LUA_OK) {
      state.SkipWithError("loading the script failed");
      lua_close(L);
      break;
    }
    lua_close(L);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench::make_scratch_dir("vireo-bench-engine-");
  FILE* script = fopen((g_dir + "/init.lua").c_str(), "w");
  if (script == nullptr) return 2;
  fputs("function lcmd_init() end\nfunction lcmd_runmsg() end\n", script);
  fclose(script);

  bench::register_pair("engine creation", BM_ours, BM_floor,
                       [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::remove_tree(g_dir);
  return 0;
}
