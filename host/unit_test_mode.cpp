#include "host/unit_test_mode.h"

#include <stdio.h>

#include "host/engine.h"
#include "host/host_context.h"
#include "modules/core/app_call.h"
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
  static const AppCall kUnittest = {
      "lcmd_unittest", "app_lcmd_unittest", "lcmd_unittest", false, 0, false, nullptr};
  (void)app_call(L, kUnittest, count, arguments);
  lua_close(L);
  thread_leave_host();
  return 0;
}
