#include "host/host_context.h"

HostContext& host_context() {
  static HostContext context;
  return context;
}
