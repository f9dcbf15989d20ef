// The one road into the application's entry points. The call runs in a C
// function of its own (call_body) so that looking the global up and pushing
// the arguments, which may run out of memory, are protected as well.
#include "modules/core/app_call.h"

#include "common/log.h"
#include "modules/core/module.h"

namespace {

struct CallRequest {
  const AppCall* call;
  int count;
  const char* const* args;
};

// Message handler: the error as text, so the log line can show any value.
int describe_error(lua_State* L) {
  app_error_text(L, 1);
  return 1;
}

// [-1, +results] the call itself; argument 1 is the CallRequest.
int call_body(lua_State* L) {
  const auto* request = static_cast<const CallRequest*>(lua_touserdata(L, 1));
  lua_getglobal(L, request->call->function);
  luaL_checkstack(L, request->count, "too many arguments");
  for (int i = 0; i < request->count; ++i) {
    if (request->args[i] != nullptr) {
      lua_pushstring(L, request->args[i]);
    } else {
      lua_pushnil(L);
    }
  }
  lua_call(L, request->count, request->call->results);
  return request->call->results;
}

}  // namespace

const char* app_error_text(lua_State* L, int index) {
  if (is_text(L, index)) return lua_tostring(L, index);
  return lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, index));
}

int app_call(lua_State* L, const AppCall& call, int count, const char* const* args) {
  int top = lua_gettop(L);
  // Neither push allocates, except the look-up of the application's own
  // handler, done unprotected as lua.c does with its traceback handler.
  // Without the application's handler the error is reported as raised: a
  // nil handler would only turn it into "error in error handling".
  if (call.handler == nullptr || lua_getglobal(L, call.handler) != LUA_TFUNCTION) {
    if (call.handler != nullptr) lua_pop(L, 1);
    lua_pushcfunction(L, describe_error);
  }
  CallRequest request{&call, count, args};
  lua_pushcfunction(L, call_body);
  lua_pushlightuserdata(L, &request);
  int result = 0;
  if (lua_pcall(L, 1, call.results, top + 1) != LUA_OK) {
    const char* text = app_error_text(L, -1);
    if (call.plain_text) {
      LOG_FATAL(call.tag, "%s failed :%s", call.name, text);
    } else {
      LOG_FATAL(call.tag, "pcall %s failed :%s", call.name, text);
    }
    result = -1;
  } else if (call.check_result && call.results > 0 && is_text(L, -1)) {
    LOG_FATAL(call.tag, "%s return failed :%s", call.name, lua_tostring(L, -1));
    result = -1;
  }
  lua_settop(L, top);
  return result;
}
