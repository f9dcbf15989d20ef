// libpcap through dlopen: see pcap_library.h.
#include "modules/security/pcap_library.h"

#include <dlfcn.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

namespace {

const char* const kNames[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so", nullptr};

PcapLibrary g_library;
std::atomic<bool> g_loaded{false};
std::mutex g_loading;

// Fills g_library from `handle`; false (with the missing name in `error`)
// when a function is absent.
bool resolve(void* handle, char* error) {
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"pcap_open_live", reinterpret_cast<void**>(&g_library.open_live)},
      {"pcap_setnonblock", reinterpret_cast<void**>(&g_library.setnonblock)},
      {"pcap_close", reinterpret_cast<void**>(&g_library.close)},
      {"pcap_next_ex", reinterpret_cast<void**>(&g_library.next_ex)},
      {"pcap_get_selectable_fd", reinterpret_cast<void**>(&g_library.get_selectable_fd)},
      {"pcap_compile", reinterpret_cast<void**>(&g_library.compile)},
      {"pcap_setfilter", reinterpret_cast<void**>(&g_library.setfilter)},
      {"pcap_freecode", reinterpret_cast<void**>(&g_library.freecode)},
      {"pcap_geterr", reinterpret_cast<void**>(&g_library.geterr)},
  };
  for (const Entry& entry : entries) {
    *entry.slot = dlsym(handle, entry.name);
    if (*entry.slot == nullptr) {
      snprintf(error, PCAP_ERRBUF_SIZE, "libpcap unusable: %s missing", entry.name);
      return false;
    }
  }
  return true;
}

}  // namespace

const char* const* g_pcap_library_names = kNames;

const PcapLibrary* pcap_library(char* error) {
  if (g_loaded.load(std::memory_order_acquire)) return &g_library;
  std::lock_guard<std::mutex> lock(g_loading);
  if (g_loaded.load(std::memory_order_relaxed)) return &g_library;
  for (const char* const* name = g_pcap_library_names; *name != nullptr; ++name) {
    void* handle = dlopen(*name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    if (!resolve(handle, error)) {
      dlclose(handle);
      return nullptr;
    }
    g_loaded.store(true, std::memory_order_release);
    return &g_library;
  }
  // dlerror() names only the last file; the first is the one a device needs.
  snprintf(error, PCAP_ERRBUF_SIZE, "libpcap not available (%s not found)",
           g_pcap_library_names[0] != nullptr ? g_pcap_library_names[0] : "no name");
  return nullptr;
}
