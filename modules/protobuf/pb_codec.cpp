// Parts of the codec that encoding and decoding share (see pb_codec.h):
// error reporting, hooks, integer arguments and the default mode.
#include "modules/protobuf/pb_codec.h"

#include <stdarg.h>
#include <stdlib.h>

// The message is pushed first because both raising paths need it on the stack. With `arg` set,
// luaL_argerror raises it prefixed as a bad-argument error for that argument number; otherwise
// lua_error raises the pushed string as it stands.
void pb_codec_error(PbCodec* c, const char* fmt, ...) {
  lua_State* L = c->L;
  va_list ap;
  va_start(ap, fmt);
  lua_pushvfstring(L, fmt, ap);
  va_end(ap);
  if (c->arg > 0) luaL_argerror(L, c->arg, lua_tostring(L, -1));
  lua_error(L);
  abort();  // not reached: lua_error does not return
}

namespace {

// [-0, +1|0] The hook of `type` in `slot` of the state, or nothing (false).
bool push_hook(PbCodec* c, int slot, const PbType* type) {
  lua_State* L = c->L;
  // Looks the type name up raw in the slot's table. On nil, both the lookup result and the slot
  // table are popped, so the stack is left as it was. Otherwise only the slot table is removed,
  // leaving the hook on top.
  lua_rawgeti(L, c->state_values, slot);
  lua_pushlstring(L, type->name.data(), type->name.size());
  if (lua_rawget(L, -2) == LUA_TNIL) {
    lua_pop(L, 2);
    return false;
  }
  lua_remove(L, -2);
  return true;
}

}  // namespace

bool pb_call_hook(PbCodec* c, int slot, const PbType* type, int index) {
  lua_State* L = c->L;
  // Made absolute first because push_hook pushes values, which would shift a negative index.
  index = lua_absindex(L, index);
  if (!push_hook(c, slot, type)) return false;
  lua_pushvalue(L, index);
  // Unprotected call: an error raised by the hook propagates out of the codec call.
  lua_call(L, 1, 1);
  // A nil result means the hook declined, and the caller carries on as if there were no hook.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

bool pb_is_packable(uint8_t kind) {
  return kind != kPbString && kind != kPbBytes && kind != kPbMessage && kind != kPbGroup &&
         kind != kPbTypeUnknown;
}

int pb_to_int64(lua_State* L, int index, uint64_t* out) {
  int type = lua_type(L, index);
  if (type == LUA_TNUMBER) {
    int ok = 0;
    lua_Integer i = lua_tointegerx(L, index, &ok);
    if (ok) {
      *out = static_cast<uint64_t>(i);
      return 1;
    }
    lua_Number n = lua_tonumber(L, index);
    // Integral floats are tried as int64 first, then as uint64 below 2^64. For example,
    // 9223372036854775808.0 (2^63) fails the first range but passes the second, giving bits
    // 0x8000000000000000.
    if (n >= -9223372036854775808.0 && n < 9223372036854775808.0 &&
        static_cast<lua_Number>(static_cast<int64_t>(n)) == n) {
      *out = static_cast<uint64_t>(static_cast<int64_t>(n));
      return 1;
    }
    if (n >= 0 && n < 18446744073709551616.0 &&
        static_cast<lua_Number>(static_cast<uint64_t>(n)) == n) {
      *out = static_cast<uint64_t>(n);
      return 1;
    }
    return -1;
  }
  if (type != LUA_TSTRING) return 0;
  size_t size;
  const char* text = lua_tolstring(L, index, &size);
  // Texts starting with "#" or "-#" go to pb_parse_integer. Any other text must be a numeric
  // string that lua_tointegerx accepts, else 0 (wrong type).
  if (text[0] == '#' || (text[0] == '-' && text[1] == '#')) {
    return pb_parse_integer(text, size, out) ? 1 : -1;
  }
  int ok = 0;
  lua_Integer i = lua_tointegerx(L, index, &ok);  // a plain numeric text
  if (!ok) return 0;
  *out = static_cast<uint64_t>(i);
  return 1;
}

uint8_t pb_default_mode(const PbOptions* options, const PbType* type) {
  // An explicit mode wins. Auto copies defaults for proto3 types and applies none otherwise.
  if (options->default_mode != kDefaultsAuto) return options->default_mode;
  return type->is_proto3 ? kDefaultsCopy : kDefaultsNone;
}
