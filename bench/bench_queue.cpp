// The c.thread message queue: N messages posted round-robin to 1000 target
// ids, then received target by target until each is empty, against the same
// traffic through one std::deque per target (behind a mutex, as any queue
// shared by threads must be). Figures are per message; growing N from 10k to
// 1M shows whether a receive's cost depends on the queue's length.
#include <stdio.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "modules/core/thread_queue.h"
#include "modules/openers.h"

namespace {

// Number of distinct target ids that messages are spread over.
constexpr int kTargets = 1000;

// Thread ids look like addresses of thread stacks: spread, not 0..999.
uint32_t target_id(int index) { return 0x7f000000u + static_cast<uint32_t>(index) * 0x801000u; }

// Builds the message texts before timing, so formatting is never measured; each names its job and
// its target index.
std::vector<std::string> message_texts(int n) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char text[64];
    snprintf(text, sizeof text, "{\"job\":%d,\"worker\":%d,\"state\":\"ok\"}", i, i % kTargets);
    texts.emplace_back(text);
  }
  return texts;
}

void finish(benchmark::State& state, int n) {
  // Items are messages, so the reported rate is messages per second.
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per"] = n;  // scripts/bench divides by it: time per message
}

void BM_ours(benchmark::State& state) {
  // N comes from the benchmark argument: 10000, 100000 or 1000000.
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> texts = message_texts(n);
  // The queue is shared process state; flushing drops messages left by an earlier run so the count
  // check starts from empty.
  thread_queue_init();
  thread_queue_flush();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      // Message i goes to target i % 1000, so each target gets n / 1000 messages in posting order.
      if (!thread_queue_send(target_id(i % kTargets), texts[static_cast<size_t>(i)].c_str())) {
        state.SkipWithError("send failed");
        return;
      }
    }
    int received = 0;
    for (int t = 0; t < kTargets; ++t) {
      // Drains one target until take returns null, then moves to the next; each message is freed
      // after its text is read.
      while (ThreadMessage* message = thread_queue_take(target_id(t))) {
        benchmark::DoNotOptimize(thread_message_text(message));
        thread_message_free(message);
        ++received;
      }
    }
    // Every posted message must come back, so the queues are empty again for the next iteration.
    if (received != n) {
      state.SkipWithError("lost messages");
      return;
    }
  }
  finish(state, n);
}

void BM_floor(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> texts = message_texts(n);
  std::mutex mutex;
  // operator[] creates a target's deque on first use; after the first iteration all 1000 exist, so
  // later iterations only look them up.
  std::unordered_map<uint32_t, std::deque<std::string>> queues;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      // The lock is taken per message, as each call on a shared queue would.
      std::lock_guard<std::mutex> lock(mutex);
      queues[target_id(i % kTargets)].push_back(texts[static_cast<size_t>(i)]);
    }
    int received = 0;
    for (int t = 0; t < kTargets; ++t) {
      for (;;) {
        std::string text;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Looked up again under the lock each time, since another thread could change the map
          // between locks.
          std::deque<std::string>& queue = queues[target_id(t)];
          if (queue.empty()) break;
          text = std::move(queue.front());
          queue.pop_front();
        }
        benchmark::DoNotOptimize(text.data());
        ++received;
      }
    }
    if (received != n) {
      state.SkipWithError("lost messages");
      return;
    }
  }
  finish(state, n);
}

// The same traffic through the Lua functions msgsend and msgrecv.
void BM_lua(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "c.thread", luaopen_c_thread, 0);
  lua_setglobal(L, "cthread");
  // The chunk receives n and the target count, builds the ids with the same formula as target_id
  // and the same texts, and returns a closure that sends all n messages and counts the receives.
  const char* script =
      "local send, recv, targets = cthread.msgsend, cthread.msgrecv, {}\n"
      "local n, count = ...\n"
      "for t = 0, count - 1 do targets[t] = 0x7f000000 + t * 0x801000 end\n"
      "local texts = {}\n"
      "for i = 0, n - 1 do\n"
      "  texts[i] = string.format('{\"job\":%d,\"worker\":%d,\"state\":\"ok\"}', i, i % count)\n"
      "end\n"
      "return function()\n"
      "  for i = 0, n - 1 do send(targets[i % count], texts[i]) end\n"
      "  local got = 0\n"
      "  for t = 0, count - 1 do\n"
      "    local id = targets[t]\n"
      "    while recv(id) do got = got + 1 end\n"
      "  end\n"
      "  return got\n"
      "end\n";
  if (luaL_loadstring(L, script) != LUA_OK) {
    state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
    return;
  }
  lua_pushinteger(L, n);
  lua_pushinteger(L, kTargets);
  // Runs the setup chunk once, leaving the closure on top of the stack.
  lua_call(L, 2, 1);
  // Drops messages left in the shared queue by earlier runs so the count check starts from empty.
  thread_queue_flush();
  for (auto _ : state) {
    // A copy is called so the closure stays on the stack for the next iteration.
    lua_pushvalue(L, -1);
    lua_call(L, 0, 1);
    lua_Integer got = lua_tointeger(L, -1);
    lua_pop(L, 1);
    if (got != n) {
      state.SkipWithError("lost messages");
      break;
    }
  }
  lua_close(L);
  finish(state, n);
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : {10000, 100000, 1000000}) {
    char name[64];
    snprintf(name, sizeof name, "thread queue %dk msgs", n / 1000);
    // Names use n / 1000, so one million appears as "1000k".
    bench::register_pair(name, BM_ours, BM_floor, [n](benchmark::internal::Benchmark* b) {
      b->Arg(n)->Unit(benchmark::kMillisecond);
    });
  }
  // The Lua variant runs only at 100k messages and is paired with the same deque floor.
  bench::register_pair(
      "thread queue 100k via Lua", BM_lua, BM_floor,
      [](benchmark::internal::Benchmark* b) { b->Arg(100000)->Unit(benchmark::kMillisecond); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
