// Shared libraries opened at their first use: see lazy_library.h.
#include "modules/core/lazy_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// dlopen(name), or the file of that name beside the program. The program's
// run path ($ORIGIN) covers the second only when dlopen is called from the
// program itself, not through an interposer such as a sanitizer's.
void* open_library(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr || strchr(name, '/') != nullptr) return handle;
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return nullptr;
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return nullptr;
  size_t room = sizeof path - static_cast<size_t>(slash + 1 - path);
  if (static_cast<size_t>(snprintf(slash + 1, room, "%s", name)) >= room) return nullptr;
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

bool LazyLibrary::load(char* error, size_t size) {
  if (loaded_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(loading_);
  if (loaded_.load(std::memory_order_relaxed)) return true;
  for (const char* const* name = names_; *name != nullptr; ++name) {
    void* handle = open_library(*name);
    if (handle == nullptr) continue;
    for (size_t i = 0; i < count_; ++i) {
      *symbols_[i].slot = dlsym(handle, symbols_[i].name);
      if (*symbols_[i].slot == nullptr) {
        snprintf(error, size, "%s unusable: %s has no %s", what_, *name, symbols_[i].name);
        dlclose(handle);
        return false;
      }
    }
    loaded_.store(true, std::memory_order_release);
    return true;
  }
  // dlerror() would name only the last file tried; the first is the one a
  // device is expected to have.
  snprintf(error, size, "%s not available (%s not found)", what_, names_[0]);
  return false;
}
