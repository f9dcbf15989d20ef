// pb against lua-cjson in the same engine: encoding and decoding one ~100-byte
// message with nested, repeated, map and enum fields beside the same data as
// JSON, and loading a 50-type descriptor set (compiled by protoc at build
// time, VIREO_PB_SCHEMA). Each side is a Lua closure called from the timed
// loop, so both pay the same call overhead.
#include <stdio.h>

#include <string>

#include "bench/bench_util.h"
#include "host/engine.h"

namespace {

lua_State* g_engine = nullptr;

// Returns the closures by name in a table: pb_encode, json_encode,
// pb_decode, json_decode, pb_load; and the encoded sizes.
const char kSetup[] = R"(
local schema_path = ...
local pb, cjson = require "pb", require "cjson"
local f = assert(io.open(schema_path, "rb"))
local schema = f:read("a")
f:close()
assert(pb.load(schema))
local flow = {
  id = 4000000001, name = "video", kind = "KIND_WAN", active = true, ratio = 0.75,
  src = {ip = "192.168.1.20", port = 51234, kind = "KIND_LAN"},
  dst = {ip = "203.0.113.9", port = 443, kind = "KIND_WAN"},
  ports = {80, 443, 8080},
  hops = {{ip = "10.0.0.1", port = 0}, {ip = "10.0.0.2", port = 0}},
  counters = {rx = 1200, tx = 800},
}
local bytes, text = pb.encode("bench.Flow", flow), cjson.encode(flow)
local encode, decode = pb.encode, pb.decode
local jencode, jdecode = cjson.encode, cjson.decode
-- A fresh state per load when pb has states, else the types cleared.
local fresh = pb.state and function() pb.state(nil) end or function() pb.clear() end
return {
  pb_encode = function() return encode("bench.Flow", flow) end,
  json_encode = function() return jencode(flow) end,
  pb_decode = function() return decode("bench.Flow", bytes) end,
  json_decode = function() return jdecode(text) end,
  pb_load = function() fresh() return pb.load(schema) end,
  pb_bytes = #bytes, json_bytes = #text,
}
)";

// Runs the closure `name` of the setup table (at the bottom of the stack)
// once per iteration.
benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMicrosecond);
}

bench::Body closure(const char* name) {
  return [name](benchmark::State& state) {
    lua_State* L = g_engine;
    lua_getfield(L, 1, name);
    for (auto _ : state) {
      lua_pushvalue(L, -1);
      if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        break;
      }
      lua_pop(L, 1);
    }
    lua_settop(L, 1);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = bench::make_scratch_dir("vireo-bench-pb-");
  FILE* script = fopen((dir + "/init.lua").c_str(), "w");
  if (script == nullptr) return 2;
  fputs("function lcmd_init() end\nfunction lcmd_runmsg() end\n", script);
  fclose(script);
  g_engine = create_engine(dir.c_str());
  bench::remove_tree(dir);
  if (g_engine == nullptr) return 2;
  lua_settop(g_engine, 0);
  if (luaL_loadstring(g_engine, kSetup) != LUA_OK) return 2;
  lua_pushstring(g_engine, VIREO_PB_SCHEMA);
  if (lua_pcall(g_engine, 1, 1, 0) != LUA_OK) {
    fprintf(stderr, "pb benchmark setup: %s\n", lua_tostring(g_engine, -1));
    return 2;
  }
  lua_getfield(g_engine, 1, "pb_bytes");
  lua_getfield(g_engine, 1, "json_bytes");
  fprintf(stderr, "message: %lld bytes as pb, %lld as JSON\n",
          static_cast<long long>(lua_tointeger(g_engine, 2)),
          static_cast<long long>(lua_tointeger(g_engine, 3)));
  lua_settop(g_engine, 1);

  bench::register_pair("pb.encode message", closure("pb_encode"), closure("json_encode"),
                       configure);
  bench::register_pair("pb.decode message", closure("pb_decode"), closure("json_decode"),
                       configure);
  configure(benchmark::RegisterBenchmark("pb.load 50 types|ours", closure("pb_load")));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  lua_close(g_engine);
  return 0;
}
