// A shared library opened at its first use instead of at start: a process
// that never calls into it never maps it, and one without it still runs (the
// calls then fail with the reason). Lua-free; any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

struct LazySymbol {
  const char* name;
  void** slot;  // receives the address
};

class LazyLibrary {
 public:
  // `what`: the library in words ("libpcap"); `names`: file names tried in
  // order, each through the usual search and then beside the program, ending
  // with null (the first is the one named in a failure);
  // `symbols`: every one must be found.
  LazyLibrary(const char* what, const char* const* names, const LazySymbol* symbols, size_t count)
      : what_(what), names_(names), symbols_(symbols), count_(count) {}

  // True once the library is loaded and every slot filled (loaded once for
  // the process); otherwise false with the reason in `error` (`size` bytes),
  // and the next call tries again.
  bool load(char* error, size_t size);

  // Tests point the library at other file names (a device without it).
  void set_names_for_test(const char* const* names) { names_ = names; }

 private:
  const char* what_;
  const char* const* names_;
  const LazySymbol* symbols_;
  size_t count_;
  std::atomic<bool> loaded_{false};
  std::mutex loading_;
};
