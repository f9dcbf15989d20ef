// Console in the manner of the stand-alone Lua interpreter: try a line as
// "return <line>" first, then as a statement, asking for continuation lines
// while the compiler reports an unexpected end of input. The whole loop runs
// in one protected call; its frames own nothing a longjmp could leak.
#include "host/console.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "host/host_context.h"

namespace {

constexpr size_t kInputSize = 2048;
constexpr char kEofMark[] = "<eof>";
constexpr size_t kEofMarkLength = sizeof kEofMark - 1;

// A C signal cannot just change a Lua state (it may be anywhere): the
// handler only sets a hook that raises at the next call, return or
// instruction, and restores the default action so a second SIGINT ends
// the process.
void stop_hook(lua_State* L, lua_Debug*) {
  lua_sethook(L, nullptr, 0, 0);
  luaL_error(L, "interrupted!");
}

void on_interrupt(int signo) {
  signal(signo, SIG_DFL);
  lua_sethook(host_context().console_engine, stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT,
              1);
}

void report_text(const char* text) {
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

// Message handler: non-string errors through __tostring or their type name,
// then a traceback.
int message_handler(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

// Runs the function below its `nargs` arguments with all results kept and
// SIGINT caught only meanwhile.
int docall(lua_State* L, int nargs) {
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, message_handler);
  lua_insert(L, base);
  signal(SIGINT, on_interrupt);
  int status = lua_pcall(L, nargs, LUA_MULTRET, base);
  signal(SIGINT, SIG_DFL);
  lua_remove(L, base);
  return status;
}

const char* prompt(lua_State* L, bool first_line) {
  lua_getglobal(L, first_line ? "_PROMPT" : "_PROMPT2");
  const char* text = lua_tostring(L, -1);
  return text != nullptr ? text : (first_line ? ">" : ">>");
}

// Pushes the next input line (without its newline); false at end of input.
// On a first line, "=expr" stands for "return expr".
bool pushline(lua_State* L, bool first_line) {
  char buffer[kInputSize];
  fputs(prompt(L, first_line), stdout);
  fflush(stdout);
  lua_pop(L, 1);  // the prompt
  if (fgets(buffer, sizeof buffer, stdin) == nullptr) return false;
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[--length] = '\0';
  if (first_line && buffer[0] == '=') {
    lua_pushfstring(L, "return %s", buffer + 1);
  } else {
    lua_pushlstring(L, buffer, length);
  }
  return true;
}

// Stack: line. Compiles "return <line>"; on success the chunk replaces the
// modified line above the line, else the stack is left as it was.
int addreturn(lua_State* L) {
  const char* retline = lua_pushfstring(L, "return %s", lua_tostring(L, -1));
  int status = luaL_loadbuffer(L, retline, strlen(retline), "=stdin");
  if (status == LUA_OK) {
    lua_remove(L, -2);
  } else {
    lua_pop(L, 2);
  }
  return status;
}

bool incomplete(lua_State* L, int status) {
  if (status != LUA_ERRSYNTAX) return false;
  size_t length = 0;
  const char* message = lua_tolstring(L, -1, &length);
  return length >= kEofMarkLength && strcmp(message + length - kEofMarkLength, kEofMark) == 0;
}

// Stack: line. Compiles the line as a statement, joining continuation lines
// while it is incomplete. Leaves line, then the chunk or the error message;
// end of input during continuation keeps the syntax error to report.
int multiline(lua_State* L) {
  for (;;) {
    size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    int status = luaL_loadbuffer(L, text, length, "=stdin");
    if (!incomplete(L, status) || !pushline(L, false)) return status;
    lua_remove(L, -2);  // the "<eof>" message
    lua_pushliteral(L, "\n");
    lua_insert(L, -2);
    lua_concat(L, 3);
  }
}

// Leaves the compiled statement or an error message; -1 at end of input.
int loadline(lua_State* L) {
  lua_settop(L, 0);
  if (!pushline(L, true)) return -1;
  int status = addreturn(L);
  if (status != LUA_OK) status = multiline(L);
  lua_remove(L, 1);
  return status;
}

void print_results(lua_State* L) {
  int n = lua_gettop(L);
  if (n == 0) return;
  luaL_checkstack(L, LUA_MINSTACK, "too many results to print");
  lua_getglobal(L, "print");
  lua_insert(L, 1);
  if (lua_pcall(L, n, 0, 0) != LUA_OK) {
    report_text(lua_pushfstring(L, "error calling 'print' (%s)", lua_tostring(L, -1)));
  }
}

int console_main(lua_State* L) {
  int status;
  while ((status = loadline(L)) != -1) {
    if (status == LUA_OK) status = docall(L, 0);
    if (status == LUA_OK) {
      print_results(L);
    } else {
      const char* message = lua_tostring(L, -1);
      report_text(message != nullptr ? message : "(error object is not a string)");
    }
  }
  lua_settop(L, 0);
  fputs("\n", stdout);
  fflush(stdout);
  return 0;
}

}  // namespace

void run_console(lua_State* L) {
  host_context().console_engine = L;
  lua_settop(L, 0);
  lua_pushcfunction(L, console_main);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    const char* message = lua_tostring(L, -1);
    report_text(message != nullptr ? message : "(error object is not a string)");
  }
  lua_settop(L, 0);
}
