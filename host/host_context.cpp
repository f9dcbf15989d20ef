// The daemon's process record, and the services the native modules reach the
// daemon through (modules/core/host_services.h), all answered from it.
#include "host/host_context.h"

#include "host/engine.h"
#include "host/message.h"
#include "modules/core/host_services.h"

namespace {

lua_State* worker_engine(lua_CFunction prepare) {
  return create_engine(host_context().luapath.c_str(), prepare);
}

int worker_boot(lua_State* engine) {
  const HostContext& host = host_context();
  return call_boot(engine, host.tmppath.c_str(),
                   host.has_datapath ? host.datapath.c_str() : nullptr);
}

int message_to_application(const char* message, char** reply_slot, char** error_slot) {
  return run_message(message, reply_slot, error_slot);
}

bool loop_running() { return host_context().loop_running.load(); }

uint32_t bundle_version() { return host_context().bundle_version.load(); }

const HostServices kDaemonServices = {worker_engine, worker_boot, message_to_application,
                                      loop_running, bundle_version};

}  // namespace

HostContext& host_context() {
  // Never destroyed: worker threads read the paths while exit() runs.
  static HostContext* const context = new HostContext;
  return *context;
}

void install_host_services() { set_host_services(&kDaemonServices); }
