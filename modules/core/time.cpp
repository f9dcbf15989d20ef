// c.time: system clocks as (seconds, nanoseconds) or (seconds, microseconds).
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "modules/core/module.h"
#include "modules/openers.h"

namespace {

// The clock named by the only argument; the raw monotonic clock otherwise.
clockid_t chosen_clock(lua_State* L) {
  if (lua_gettop(L) != 1 || !is_text(L, 1)) return CLOCK_MONOTONIC_RAW;
  const char* name = lua_tostring(L, 1);
  if (strcmp(name, "BOOTTIME") == 0) return CLOCK_BOOTTIME;
  if (strcmp(name, "MONOTONIC") == 0) return CLOCK_MONOTONIC;
  return CLOCK_MONOTONIC_RAW;
}

// Fallback when the clock cannot be read: the first number of /proc/uptime.
void uptime_from_proc(lua_Integer* seconds, lua_Integer* nanoseconds) {
  *seconds = 0;
  *nanoseconds = 0;
  FILE* file = fopen("/proc/uptime", "re");
  if (file == nullptr) return;
  char line[128];
  double uptime = 0;
  if (fgets(line, sizeof line, file) != nullptr && sscanf(line, "%lf", &uptime) == 1) {
    *seconds = static_cast<lua_Integer>(uptime);
    *nanoseconds = static_cast<lua_Integer>((uptime - static_cast<double>(*seconds)) * 1e9);
  }
  fclose(file);
}

// get_uptime([clock]) -> seconds, nanoseconds
int ltime_get_uptime(lua_State* L) {
  clockid_t clock = chosen_clock(L);
  struct timespec now;
  lua_Integer seconds = 0;
  lua_Integer nanoseconds = 0;
  if (clock_gettime(clock, &now) == 0) {
    // Seconds travel as a signed 32-bit value, sign-extended.
    seconds = static_cast<int32_t>(now.tv_sec);
    nanoseconds = now.tv_nsec;
  } else {
    uptime_from_proc(&seconds, &nanoseconds);
  }
  lua_pushinteger(L, seconds);
  lua_pushinteger(L, nanoseconds);
  return 2;
}

// gettimeofday() -> seconds, microseconds since the epoch
int ltime_gettimeofday(lua_State* L) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  lua_pushinteger(L, static_cast<lua_Integer>(now.tv_sec));
  lua_pushinteger(L, static_cast<lua_Integer>(now.tv_usec));
  return 2;
}

const luaL_Reg kFunctions[] = {
    {"get_uptime", ltime_get_uptime},
    {"gettimeofday", ltime_gettimeofday},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_c_time(lua_State* L) { return module_open(L, kFunctions); }
