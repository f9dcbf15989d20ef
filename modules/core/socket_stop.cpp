// LuaSocket's waits in worker engines, ended by stop requests (see
// socket_stop.h). The replacements call LuaSocket's functions as plain C
// functions on their own stack frame where they can, so that LuaSocket's
// argument errors still name the function the application called.
#include "modules/core/socket_stop.h"

#include <errno.h>
#include <limits.h>
#include <sys/select.h>
#include <time.h>

#include "common/thread_stop.h"
#include "modules/core/thread.h"

namespace {

// LuaSocket's object classes (socket.core and socket.unix) and their methods
// that wait for the peer. Classes a LuaSocket version lacks are skipped.
const char* const kClasses[] = {
    "tcp{master}",          "tcp{client}",           "tcp{server}",        "udp{connected}",
    "udp{unconnected}",     "unixstream{master}",    "unixstream{client}", "unixstream{server}",
    "unixdgram{connected}", "unixdgram{unconnected}"};
const char* const kWaitingMethods[] = {"receive", "receivefrom", "send",
                                       "sendto",  "accept",      "connect"};

timespec monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec deadline_after(double seconds) {
  timespec deadline = monotonic_now();
  auto whole = static_cast<time_t>(seconds);
  deadline.tv_sec += whole;
  deadline.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// The time from now to `deadline` in *left; false when none is left.
bool time_left(const timespec& deadline, timespec* left) {
  timespec now = monotonic_now();
  left->tv_sec = deadline.tv_sec - now.tv_sec;
  left->tv_nsec = deadline.tv_nsec - now.tv_nsec;
  if (left->tv_nsec < 0) {
    left->tv_sec -= 1;
    left->tv_nsec += 1000000000L;
  }
  return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}

// True for a C function without upvalues, which may be called directly.
bool is_plain_cfunction(lua_State* L, int index) {
  if (!lua_iscfunction(L, index)) return false;
  if (lua_getupvalue(L, index, 1) == nullptr) return true;
  lua_pop(L, 1);
  return false;
}

// [-0, +0] The descriptor of the object on top, asked as LuaSocket's select
// asks it (its getfd method), or -1.
int object_fd(lua_State* L) {
  int fd = -1;
  lua_getfield(L, -1, "getfd");
  if (!lua_isnil(L, -1)) {
    lua_pushvalue(L, -2);
    lua_call(L, 1, 1);
    if (lua_isnumber(L, -1)) {
      lua_Number n = lua_tonumber(L, -1);
      fd = n >= 0 && n <= INT_MAX ? static_cast<int>(n) : -1;
    }
  }
  lua_pop(L, 1);
  return fd;
}

// Adds the descriptors of the objects in the sequence at `index` (nil: none).
void collect_fds(lua_State* L, int index, fd_set* set, int* max_fd) {
  if (!lua_istable(L, index)) return;
  for (lua_Integer i = 1;; ++i) {
    if (lua_geti(L, index, i) == LUA_TNIL) {
      lua_pop(L, 1);
      return;
    }
    int fd = object_fd(L);
    lua_pop(L, 1);
    if (fd >= 0 && fd < FD_SETSIZE) {
      FD_SET(fd, set);
      if (fd > *max_fd) *max_fd = fd;
    }
  }
}

// socket.sleep(seconds), cut short by a stop request. The time is bounded as
// LuaSocket bounds it: below 0 is 0, above INT_MAX is INT_MAX.
int lsocket_sleep(lua_State* L) {
  lua_Number seconds = luaL_checknumber(L, 1);
  if (!(seconds > 0)) seconds = 0;
  if (seconds > INT_MAX) seconds = INT_MAX;
  worker_stop_point();
  timespec deadline = deadline_after(seconds);
  timespec left;
  while (time_left(deadline, &left)) {
    if (thread_stop_ppoll(nullptr, 0, &left) < 0 && errno == ECANCELED) break;
  }
  worker_stop_point();
  return 0;
}

// socket.select(recvt, sendt [, timeout]). LuaSocket's select, called with no
// wait, checks the arguments, finds buffered data and builds the results;
// the waiting in between happens here, where a stop request ends it.
// Upvalue 1: LuaSocket's select.
int lsocket_select(lua_State* L) {
  lua_CFunction select = lua_tocfunction(L, lua_upvalueindex(1));
  lua_Number timeout = luaL_optnumber(L, 3, -1);
  bool forever = timeout < 0;
  timespec deadline = deadline_after(forever ? 0 : timeout);
  worker_stop_point();
  for (;;) {
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    int results = select(L);  // 2 when something is ready, 3 on "timeout"
    worker_stop_point();
    timespec left{};
    if (results != 3 || thread_stop_marked() || !(forever || time_left(deadline, &left))) {
      return results;
    }
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int max_fd = -1;
    collect_fds(L, 1, &readable, &max_fd);
    collect_fds(L, 2, &writable, &max_fd);
    // Whatever this wait ends with, LuaSocket's select looks again.
    (void)thread_stop_pselect(max_fd + 1, &readable, &writable, forever ? nullptr : &left);
  }
}

// A waiting method of one of LuaSocket's classes. Upvalues: LuaSocket's
// method, the class name.
int lsocket_waiting_method(lua_State* L) {
  lua_CFunction method = lua_tocfunction(L, lua_upvalueindex(1));
  // Anything but an object of the class: LuaSocket's method reports it.
  if (luaL_testudata(L, 1, lua_tostring(L, lua_upvalueindex(2))) == nullptr) return method(L);
  worker_stop_point();
  lua_pushvalue(L, 1);
  int fd = object_fd(L);
  lua_pop(L, 1);
  int count = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  int previous = thread_stop_wait_on(fd);
  // Protected, so that the socket is unnamed again whatever the method does;
  // its errors are raised again as they are.
  int status = lua_pcall(L, count, LUA_MULTRET, 0);
  thread_stop_wait_on(previous);
  if (status != LUA_OK) return lua_error(L);
  worker_stop_point();
  return lua_gettop(L);
}

// Replaces the waiting methods in the method table of `name`, if it exists.
void wrap_class(lua_State* L, const char* name) {
  int top = lua_gettop(L);
  if (luaL_getmetatable(L, name) == LUA_TTABLE && lua_getfield(L, -1, "__index") == LUA_TTABLE) {
    for (const char* method : kWaitingMethods) {
      lua_getfield(L, -1, method);
      if (!is_plain_cfunction(L, -1)) {
        lua_pop(L, 1);
        continue;
      }
      lua_pushstring(L, name);
      lua_pushcclosure(L, lsocket_waiting_method, 2);
      lua_setfield(L, -2, method);
    }
  }
  lua_settop(L, top);
}

}  // namespace

int socket_stop_install(lua_State* L) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  if (lua_getfield(L, -1, "socket.core") == LUA_TTABLE) {
    lua_pushcfunction(L, lsocket_sleep);
    lua_setfield(L, -2, "sleep");
    lua_getfield(L, -1, "select");
    if (is_plain_cfunction(L, -1)) {
      lua_pushcclosure(L, lsocket_select, 1);
      lua_setfield(L, -2, "select");
    } else {
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 2);
  for (const char* name : kClasses) wrap_class(L, name);
  return 0;
}
