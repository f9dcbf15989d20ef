// Every call into the application's lcmd_* entry points goes through
// app_call: it looks the global up, passes the string arguments, calls it
// inside one protected call with a message handler, checks the result the
// host reads and writes one log line (level fatal) per failure:
//   "pcall %s failed :%s"   with the call's name and the error text, or
//   "%s failed :%s"         (plain_text, the lcmd_boot form);
//   "%s return failed :%s"  when the checked result is an error text.
// So a failure anywhere, argument pushing included, ends up in that line and
// never longjmps past the caller. Used by the daemon (boot, init, runmsg,
// loop, unittest) and by the worker threads of c.thread.
#pragma once

#include <lua.hpp>

struct AppCall {
  const char* function;  // the global called, "lcmd_init"
  const char* tag;       // log tag, "app_lcmd_init"
  const char* name;      // how the log line names it: "lcmd_init", "runmsg"
  bool plain_text;       // "%s failed :%s" instead of "pcall %s failed :%s"
  // Results kept (0, 1 or 2); with check_result the last one, when a string
  // or a number, is the application's error text and the call fails.
  int results;
  bool check_result;
  // The application's own message handler (a global, lcmd_errhandle), or
  // null. Without it (null, or the global is no function) the host's handler
  // reports the error as raised and turns a non-string error into
  // "(error object is a %s value)".
  const char* handler;
};

// Calls call.function(args...) in L; a null argument is passed as nil.
// 0, or -1 after logging. The stack is left as it was found.
int app_call(lua_State* L, const AppCall& call, int count, const char* const* args);

// Text of the error value at `index`: strings and numbers as they are, other
// values described by type (pushed; the text lives while the stack keeps it).
const char* app_error_text(lua_State* L, int index);
