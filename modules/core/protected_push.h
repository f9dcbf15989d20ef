// Building Lua results from native data that needs freeing afterwards.
// Lua raises by longjmp (on memory exhaustion, for one), which would skip the
// free and any destructor on the way. protected_push runs the building step
// inside a protected call instead, so the caller always regains control,
// releases its data, and only then re-raises with lua_error.
//
//   int status = protected_push(L, push_things, &things);  // +1 result or error
//   release(things);
//   if (status != LUA_OK) return lua_error(L);
#pragma once

#include <lua.hpp>

// Calls push(L) with `data` as its only argument (a light userdata) and
// leaves its one result (or the error object) on the stack. Returns the
// status of the protected call.
int protected_push(lua_State* L, lua_CFunction push, void* data);
