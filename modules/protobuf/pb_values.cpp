// Integers and floats of the pb sub-modules (see pb_values.h).
#include "modules/protobuf/pb_values.h"

#include <stdio.h>
#include <string.h>

#include <cfloat>
#include <cmath>

#include "modules/openers.h"

namespace {

// Only space, tab, newline and carriage return count as blanks around integer text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters map to 10..15 whatever the base, so the final test is what rejects them in base 10: 'a'
// gives 10, which is not below 10, so the result is -1.
int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// A Lua float with an integer value in [-2^63, 2^64) as wire bits.
bool float_bits(lua_Number n, uint64_t* out) {
  // NaN, infinities and fractions such as 1.5 have no wire bits.
  if (!std::isfinite(n) || std::floor(n) != n) return false;
  // Negative values go through int64_t so they keep their two's-complement bits: -1.0 becomes all
  // ones.
  if (n >= -9223372036854775808.0 && n < 9223372036854775808.0) {
    *out = static_cast<uint64_t>(static_cast<int64_t>(n));
    return true;
  }
  // Values in [2^63, 2^64) would overflow int64_t, so they convert straight to uint64_t.
  if (n >= 0 && n < 18446744073709551616.0) {
    *out = static_cast<uint64_t>(n);
    return true;
  }
  return false;
}

// Numbers and integer texts; false when the value is neither or does not
// parse.
bool to_bits(lua_State* L, int index, uint64_t* out) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    int isint;
    // A float holding an exact integer that fits lua_Integer also converts here; float_bits sees
    // only the rest.
    lua_Integer i = lua_tointegerx(L, index, &isint);
    if (isint) {
      *out = static_cast<uint64_t>(i);
      return true;
    }
    return float_bits(lua_tonumber(L, index), out);
  }
  size_t size;
  // Numbers were handled above, so a non-null text here comes from a string; any other type gives
  // null and false.
  const char* text = lua_tolstring(L, index, &size);
  return text != nullptr && pb_parse_integer(text, size, out);
}

[[noreturn]] void format_error(lua_State* L, int index) {
  // luaL_tolstring pushes a printable form of any value, which the message quotes.
  const char* shown = luaL_tolstring(L, index, nullptr);
  luaL_argerror(L, index, lua_pushfstring(L, "integer format error: '%s'", shown));
  __builtin_unreachable();
}

[[noreturn]] void type_error(lua_State* L, int index, const char* expected, const char* type) {
  luaL_argerror(L, index,
                lua_pushfstring(L, "%s expected for type '%s', got %s", expected, type,
                                luaL_typename(L, index)));
  __builtin_unreachable();
}

}  // namespace

bool pb_parse_integer(const char* text, size_t size, uint64_t* out) {
  const char* p = text;
  const char* end = text + size;
  while (p < end && is_blank(*p)) ++p;
  while (end > p && is_blank(end[-1])) --end;
  // The '#' is accepted only before the signs, so "-#5" fails at '#'.
  if (p < end && *p == '#') ++p;
  bool negative = false;
  // Each '-' flips the sign: "--5" is 5 and "+-5" is -5.
  for (; p < end && (*p == '-' || *p == '+'); ++p) negative ^= (*p == '-');
  int base = 10;
  // More than two characters are needed, so at least one digit follows 0x; a bare "0x" stays
  // decimal and fails at 'x'.
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // If nothing is left after the blanks, the '#' and the signs (say "#" or "-"), the text is not a
  // number.
  if (p == end) return false;
  uint64_t value = 0;
  for (; p < end; ++p) {
    int digit = digit_value(*p, base);
    if (digit < 0) return false;
    // There is no overflow check: digits beyond 64 bits wrap modulo 2^64.
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *out = negative ? 0 - value : value;
  return true;
}

size_t pb_format_int64(char* out, uint64_t value, bool is_signed, bool hex) {
  bool negative = is_signed && static_cast<int64_t>(value) < 0;
  // Unsigned negation gives the magnitude even for INT64_MIN, whose bits 0x8000000000000000 print
  // as 9223372036854775808.
  uint64_t magnitude = negative ? 0 - value : value;
  int n;
  if (hex) {
    // The longest output, "#-9223372036854775808" or "#18446744073709551615", is 21 characters
    // plus the terminator, which fits in 24.
    n = snprintf(out, 24, "#%s0x%llX", negative ? "-" : "",
                 static_cast<unsigned long long>(magnitude));
  } else {
    n = snprintf(out, 24, "#%s%llu", negative ? "-" : "",
                 static_cast<unsigned long long>(magnitude));
  }
  // A negative snprintf result (an encoding error) becomes length 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

uint64_t pb_check_rawint(lua_State* L, int index) {
  uint64_t bits;
  if (!to_bits(L, index, &bits)) format_error(L, index);
  return bits;
}

uint64_t pb_check_typedint(lua_State* L, int index, const char* type) {
  int t = lua_type(L, index);
  if (t == LUA_TSTRING) {
    const char* text = lua_tostring(L, index);
    // The text must start with '#': a plain "12" passes pb_check_rawint but is refused for a typed
    // format.
    if (text[0] != '#') type_error(L, index, "number/'#number'", type);
  } else if (t != LUA_TNUMBER) {
    type_error(L, index, "number/'#number'", type);
  }
  return pb_check_rawint(L, index);
}

lua_Number pb_check_float(lua_State* L, int index, const char* type) {
  int isnum;
  // lua_tonumberx also converts numeric strings such as "1.5".
  lua_Number n = lua_tonumberx(L, index, &isnum);
  if (!isnum) type_error(L, index, "number", type);
  return n;
}

float pb_to_float(double value) {
  // Values beyond float range become infinities; NaN fails both tests and is converted as it is.
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

void pb_require_core(lua_State* L) {
  // With the global flag 0, luaL_requiref opens pb only when package.loaded lacks it and sets no
  // global; the pop drops the module it pushes.
  luaL_requiref(L, "pb", luaopen_pb, 0);
  lua_pop(L, 1);
}
