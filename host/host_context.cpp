#include "host/host_context.h"

HostContext& host_context() {
  // Never destroyed: worker threads read the paths while exit() runs.
  static HostContext* const context = new HostContext;
  return *context;
}
