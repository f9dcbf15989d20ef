// Shared by the benchmark binaries: pair registration and scratch
// directories. A pair is "<operation>|ours" and "<operation>|floor";
// scripts/bench matches them by the text before the bar.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace bench {

using Body = std::function<void(benchmark::State&)>;

// Registers both sides; `configure` sets units, real time and the like.
inline void register_pair(const std::string& operation, Body ours, Body floor,
                          const std::function<void(benchmark::internal::Benchmark*)>& configure) {
  configure(benchmark::RegisterBenchmark((operation + "|ours").c_str(), ours));
  configure(benchmark::RegisterBenchmark((operation + "|floor").c_str(), floor));
}

// A fresh directory under $TMPDIR (or /tmp), removed by the caller.
inline std::string make_scratch_dir(const char* prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    exit(2);
  }
  return pattern;
}

inline void remove_tree(const std::string& path) {
  std::string command = "rm -rf '" + path + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

}  // namespace bench
