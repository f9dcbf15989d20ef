/*
 * Keeps the installed HostServices record behind an atomic pointer that starts at a built-in
 * record; the release store pairs with the acquire load, so readers see the record filled in.
 */
#include "modules/core/host_services.h"

#include <atomic>

namespace {

lua_State* no_engine(lua_CFunction) { return nullptr; }
int no_boot(lua_State*) { return -1; }
int no_message(const char*, char**, char**) { return -2; }
bool no_loop() { return false; }
uint32_t no_bundle() { return 0; }

const HostServices kNoHost = {no_engine, no_boot, no_message, no_loop, no_bundle};

// Written before the first engine exists, read by any thread afterwards.
std::atomic<const HostServices*> g_services{&kNoHost};

}  // namespace

void set_host_services(const HostServices* services) {
  // Null falls back to the built-in record, so host_services never reads through null.
  g_services.store(services != nullptr ? services : &kNoHost, std::memory_order_release);
}

const HostServices& host_services() { return *g_services.load(std::memory_order_acquire); }
