// Message route: the loop_running flag switches it from direct calls to the
// local socket for good, so no thread but the main-loop thread touches the
// main engine once the loop has started.
#include "host/message.h"

#include <lua.hpp>

#include "client/local_request.h"
#include "common/log.h"
#include "host/host_context.h"
#include "modules/core/app_call.h"

namespace {

// "pcall runmsg failed :%s", "runmsg return failed :%s". The second result
// is the application's error text; the reply is not wanted on this route.
int run_message_direct(lua_State* L, const char* message) {
  static const AppCall kRunmsg = {"lcmd_runmsg", "app_lcmd_runmsg", "runmsg", false, 2, true,
                                  nullptr};
  return app_call(L, kRunmsg, 1, &message);
}

}  // namespace

int run_message(const char* message, char** reply_slot, char** error_slot, int timeout_ms) {
  HostContext& context = host_context();
  if (context.loop_running.load()) {
    const char* arguments[] = {message};
    if (local_request(context.tmppath.c_str(), 1, arguments, reply_slot, error_slot, timeout_ms) !=
        0) {
      LOG_ERROR("app_lcmd_runmsg", "pcall runmsg failed");
      return -1;
    }
    return 0;
  }
  if (context.main_engine != nullptr) return run_message_direct(context.main_engine, message);
  return -2;
}
