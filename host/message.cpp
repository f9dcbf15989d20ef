// Message route: the loop_running flag switches it from direct calls to the
// local socket for good, so no thread but the main-loop thread touches the
// main engine once the loop has started.
#include "host/message.h"

#include <lua.hpp>

#include "client/local_request.h"
#include "common/log.h"
#include "host/engine.h"
#include "host/host_context.h"

namespace {

int run_message_direct(lua_State* L, const char* message) {
  int top = lua_gettop(L);
  int result = 0;
  lua_getglobal(L, "lcmd_runmsg");
  lua_pushstring(L, message);
  if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
    LOG_FATAL("app_lcmd_runmsg", "pcall runmsg failed :%s", engine_error_text(L, -1));
    result = -1;
  } else if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    // The second result is the application's error text; the reply is not
    // wanted on this route.
    LOG_FATAL("app_lcmd_runmsg", "runmsg return failed :%s", lua_tostring(L, -1));
    result = -1;
  }
  lua_settop(L, top);
  return result;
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
