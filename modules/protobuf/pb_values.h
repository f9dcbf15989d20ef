// Integers and floats as the pb sub-modules (pb.buffer, pb.slice, pb.conv)
// take and give them: 64-bit wire values from Lua numbers or integer texts
// ("#"-prefixed or not, decimal or 0x hex), and 64-bit results in the form
// the state's int64 option asks for (integer, "#" decimal or "#0x" hex text).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lua.hpp>

// How pb hands back 64-bit integers that do not fit 32 bits: pb.option
// "int64_as_number" (the default), "int64_as_string", "int64_as_hexstring".
enum PbInt64Mode { kPbInt64Number = 0, kPbInt64String = 1, kPbInt64HexString = 2 };

// The current state's int64 option; defined by module pb beside pb.option.
PbInt64Mode pb_int64_mode(lua_State* L);

// Lua-free: parses integer text with optional blanks around it, an optional
// "#", any number of signs ("-" negates) and decimal or 0x/0X hex digits.
// Values wrap modulo 2^64 (so "18446744073709551615" and "-1" are the same
// bits). False for anything else.
bool pb_parse_integer(const char* text, size_t size, uint64_t* out);

// Lua-free: writes "#<decimal>" (signed or unsigned) or "#0x<HEX>" ("#-0x"
// for a negative signed value) into `out` (at least 24 bytes); returns its
// length.
size_t pb_format_int64(char* out, uint64_t value, bool is_signed, bool hex);

// [-0, +0, v] The value at `index` as raw wire bits: an integer, a float with
// an integer value, or integer text; anything else raises "integer format
// error: '<value>'".
uint64_t pb_check_rawint(lua_State* L, int index);

// [-0, +0, v] The same for a typed format (buffer.pack's i, u, x, ...): a
// number or "#" text; any other value raises "number/'#number' expected for
// type '<type>', got <type of value>".
uint64_t pb_check_typedint(lua_State* L, int index, const char* type);

// [-0, +0, v] A number for a float format; raises "number expected for type
// '<type>', got <type of value>".
lua_Number pb_check_float(lua_State* L, int index, const char* type);

// A double as a float field carries it: out-of-range values become
// infinities (the conversion itself would be undefined).
float pb_to_float(double value);

// [-0, +0] Opens module pb in the engine unless it is open: the sub-modules
// read its state and options. Their openers call this first.
void pb_require_core(lua_State* L);

// [-0, +1] A 64-bit result: an integer in the number form, or when the value
// lies outside 32 bits and `mode` asks for text, "#" text. Inline: the
// decoder calls it per field with the mode it read once per call.
inline void pb_push_int64_as(lua_State* L, uint64_t value, bool is_signed, PbInt64Mode mode) {
  int64_t s = static_cast<int64_t>(value);
  bool fits =
      is_signed ? (s >= INT32_MIN && s <= static_cast<int64_t>(UINT32_MAX)) : value <= UINT32_MAX;
  if (mode == kPbInt64Number || fits) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
    return;
  }
  char text[24];
  size_t n = pb_format_int64(text, value, is_signed, mode == kPbInt64HexString);
  lua_pushlstring(L, text, n);
}

// [-0, +1] The same in the current state's int64 option.
inline void pb_push_int64(lua_State* L, uint64_t value, bool is_signed) {
  pb_push_int64_as(L, value, is_signed, pb_int64_mode(L));
}
