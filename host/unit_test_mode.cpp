#include "host/unit_test_mode.h"

#include <stdio.h>

#include "common/log.h"
#include "host/engine.h"
#include "host/host_context.h"
#include "modules/core/thread.h"

int run_unit_tests(const char* program_dir, int count, char** arguments) {
  // Worker threads started by the tests load their engines from here too,
  // and may ask isalive about this thread.
  host_context().luapath = program_dir;
  thread_enter_host();
  lua_State* L = create_engine(program_dir);
  if (L == nullptr) {
    // Nothing to call: say why instead of calling into a missing engine.
    printf(
        "ut: no application engine could be made from %s (init.bin or init.lua missing or "
        "failing, or lcmd_init/lcmd_runmsg not defined)\n",
        program_dir);
    thread_leave_host();
    return 0;
  }
  lua_getglobal(L, "lcmd_unittest");
  for (int i = 0; i < count; ++i) lua_pushstring(L, arguments[i]);
  if (lua_pcall(L, count, 0, 0) != LUA_OK) {
    LOG_FATAL("app_lcmd_unittest", "pcall %s failed :%s", "lcmd_unittest",
              engine_error_text(L, -1));
  }
  lua_close(L);
  thread_leave_host();
  return 0;
}
