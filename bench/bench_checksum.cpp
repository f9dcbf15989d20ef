// c.socket's Internet checksum over 1500-byte packets against the plain
// loop over 16-bit words (RFC 1071's reference form). The native routine is
// the hot path; the Lua call adds the binding's fixed cost on top.
#include <stdint.h>

#include <string>

#include "bench/bench_util.h"
#include "modules/openers.h"
#include "modules/security/socket_core.h"

namespace {

constexpr size_t kPacketSize = 1500;

std::string packet() {
  std::string data(kPacketSize, '\0');
  for (size_t i = 0; i < kPacketSize; ++i) data[i] = static_cast<char>(i * 37 + 11);
  return data;
}

// One 16-bit word at a time (low byte first, as the module takes them).
__attribute__((noinline)) uint16_t plain_checksum(const unsigned char* p, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += p[i] | static_cast<uint32_t>(p[i + 1]) << 8;
  if (i < length) sum += p[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void BM_floor(benchmark::State& state) {
  std::string data = packet();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(plain_checksum(p, kPacketSize));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void BM_native(benchmark::State& state) {
  std::string data = packet();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  if (socket_checksum(p, kPacketSize) != plain_checksum(p, kPacketSize)) {
    state.SkipWithError("checksums differ");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(socket_checksum(p, kPacketSize));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void BM_lua(benchmark::State& state) {
  std::string data = packet();
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "c.socket", luaopen_c_socket, 0);
  lua_getfield(L, -1, "checksum");
  lua_pushlstring(L, data.data(), data.size());
  for (auto _ : state) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_call(L, 1, 1);
    lua_settop(L, 3);
  }
  lua_close(L);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

}  // namespace

int main(int argc, char** argv) {
  auto configure = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kNanosecond); };
  bench::register_pair("checksum 1500B native", BM_native, BM_floor, configure);
  bench::register_pair("checksum 1500B via Lua", BM_lua, BM_floor, configure);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
