// Module "pb.conv": the integer and float conversions of the wire format.
// encode_* turn a value into the bits a field of that type carries (int32
// sign-extended to 64 bits, sint* zigzagged, floats as their IEEE bits);
// decode_* turn such bits back. 64-bit results follow pb's int64 option.
#include <string.h>

#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_values.h"
#include "modules/protobuf/pb_wire.h"

namespace {

// The argument as wire bits: a number or integer text, else the argument
// error "number/string expected, got <type>".
uint64_t check_bits(lua_State* L) {
  int type = lua_type(L, 1);
  if (type != LUA_TNUMBER && type != LUA_TSTRING) {
    luaL_argerror(L, 1, lua_pushfstring(L, "number/string expected, got %s", luaL_typename(L, 1)));
  }
  return pb_check_rawint(L, 1);
}

int32_t low32(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }

int push_unsigned(lua_State* L, uint64_t value) {
  pb_push_int64(L, value, false);
  return 1;
}

int push_signed(lua_State* L, int64_t value) {
  pb_push_int64(L, static_cast<uint64_t>(value), true);
  return 1;
}

int lconv_encode_int32(lua_State* L) {
  return push_unsigned(L, static_cast<uint64_t>(static_cast<int64_t>(low32(check_bits(L)))));
}
int lconv_decode_int32(lua_State* L) { return push_signed(L, low32(check_bits(L))); }

int lconv_encode_uint32(lua_State* L) {
  return push_unsigned(L, static_cast<uint32_t>(check_bits(L)));
}
int lconv_decode_uint32(lua_State* L) {
  return push_unsigned(L, static_cast<uint32_t>(check_bits(L)));
}

int lconv_encode_sint32(lua_State* L) {
  return push_unsigned(L, pb_zigzag32(low32(check_bits(L))));
}
int lconv_decode_sint32(lua_State* L) {
  return push_signed(L, pb_unzigzag32(static_cast<uint32_t>(check_bits(L))));
}

int lconv_encode_sint64(lua_State* L) {
  return push_unsigned(L, pb_zigzag64(static_cast<int64_t>(check_bits(L))));
}
int lconv_decode_sint64(lua_State* L) { return push_signed(L, pb_unzigzag64(check_bits(L))); }

int lconv_encode_float(lua_State* L) {
  float f = pb_to_float(luaL_checknumber(L, 1));
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return push_unsigned(L, bits);
}
int lconv_decode_float(lua_State* L) {
  uint32_t bits = static_cast<uint32_t>(check_bits(L));
  float f;
  memcpy(&f, &bits, 4);
  lua_pushnumber(L, f);
  return 1;
}

int lconv_encode_double(lua_State* L) {
  double d = luaL_checknumber(L, 1);
  uint64_t bits;
  memcpy(&bits, &d, 8);
  return push_unsigned(L, bits);
}
int lconv_decode_double(lua_State* L) {
  uint64_t bits = check_bits(L);
  double d;
  memcpy(&d, &bits, 8);
  lua_pushnumber(L, d);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"encode_int32", lconv_encode_int32},
    {"decode_int32", lconv_decode_int32},
    {"encode_uint32", lconv_encode_uint32},
    {"decode_uint32", lconv_decode_uint32},
    {"encode_sint32", lconv_encode_sint32},
    {"decode_sint32", lconv_decode_sint32},
    {"encode_sint64", lconv_encode_sint64},
    {"decode_sint64", lconv_decode_sint64},
    {"encode_float", lconv_encode_float},
    {"decode_float", lconv_decode_float},
    {"encode_double", lconv_encode_double},
    {"decode_double", lconv_decode_double},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_pb_conv(lua_State* L) {
  pb_require_core(L);
  return module_open(L, kFunctions);
}
