/*
 * Implements the shared binding helpers: module opening, text checks, saturating conversions,
 * result pushers and the protected push. push_owned_bytes wraps its buffer in a stack OwnedBytes
 * and hands it to protected_push as light userdata. push_bytes_body then copies it into a Lua
 * string inside the protected call, and the buffer is freed whatever the status.
 */
#include "modules/core/module.h"

#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cmath>

#include "common/log.h"

namespace {

struct OwnedBytes {
  const char* data;
  size_t length;
};

// [-1, +1] the string of an OwnedBytes passed as light userdata.
int push_bytes_body(lua_State* L) {
  const auto* bytes = static_cast<const OwnedBytes*>(lua_touserdata(L, 1));
  lua_pushlstring(L, bytes->data, bytes->length);
  return 1;
}

}  // namespace

int module_open(lua_State* L, const luaL_Reg* functions) {
  luaL_checkversion(L);
  int count = 0;
  // Counting the entries first lets lua_createtable size the table once before luaL_setfuncs fills
  // it.
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) ++count;
  lua_createtable(L, 0, count);
  luaL_setfuncs(L, functions, 0);
  return 1;
}

bool are_texts(lua_State* L, int first, int last) {
  for (int i = first; i <= last; ++i) {
    if (!is_text(L, i)) return false;
  }
  return true;
}

bool texts_only(lua_State* L, int count) {
  return lua_gettop(L) == count && are_texts(L, 1, count);
}

int wrong_format(const char* tag) {
  LOG_ERROR(tag, "wrong format");
  return 0;
}

int32_t saturate_i32(lua_Number value) {
  // NaN compares false against both bounds, so it is caught first; the bounds are inclusive, e.g.
  // 3e9 gives INT32_MAX and -2.7 truncates to -2.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<lua_Number>(INT32_MAX)) return INT32_MAX;
  if (value <= static_cast<lua_Number>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int saturate_int(lua_Integer value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void set_text_field(lua_State* L, const char* key, const char* text) {
  lua_pushstring(L, text != nullptr ? text : "");
  lua_setfield(L, -2, key);
}

void set_text_field(lua_State* L, const char* key, const char* text, size_t length) {
  lua_pushlstring(L, text, length);
  lua_setfield(L, -2, key);
}

int push_nil_message(lua_State* L, const char* message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

int push_false_message(lua_State* L, const char* message) {
  lua_pushboolean(L, 0);
  lua_pushstring(L, message);
  return 2;
}

int push_nil_error(lua_State* L, char* error) {
  lua_pushnil(L);
  // A null slot means the error text itself could not be allocated.
  if (error == nullptr) {
    lua_pushliteral(L, "not enough memory");
    return 2;
  }
  if (push_owned_bytes(L, error, strlen(error)) != LUA_OK) return lua_error(L);
  return 2;
}

int protected_push(lua_State* L, lua_CFunction push, void* data) {
  // Neither push allocates: a light C function and a light userdata.
  lua_pushcfunction(L, push);
  lua_pushlightuserdata(L, data);
  return lua_pcall(L, 1, 1, 0);
}

int push_owned_bytes(lua_State* L, void* bytes, size_t n) {
  OwnedBytes owned{static_cast<const char*>(bytes), n};
  int status = protected_push(L, push_bytes_body, &owned);
  // Freed after lua_pcall returns, since a raise inside the protected call cannot jump past this
  // line.
  free(bytes);
  return status;
}
