// Module "pb.buffer": a growable byte buffer (metatable "pb.Buffer") that
// pack() fills with wire-format values by format characters. Its writer
// (pb_wire.h) uses the engine's allocator and is freed by __gc or delete().
// The module table is also the buffers' method table, and calling it makes a
// buffer (buffer(...) is buffer.new(...)).
#include "modules/protobuf/pb_buffer.h"

#include <stdio.h>

#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_slice.h"
#include "modules/protobuf/pb_values.h"

namespace {

// Nesting of "(" in one format; deeper formats are refused.
constexpr int kMaxNesting = 64;

PbWriter* check_buffer(lua_State* L, int index) {
  return static_cast<PbWriter*>(luaL_checkudata(L, index, kPbBufferMetatable));
}

[[noreturn]] void raise_no_memory(lua_State* L) {
  luaL_error(L, "not enough memory");
  __builtin_unreachable();
}

// [-0, +1] A new empty buffer.
PbWriter* new_buffer(lua_State* L) {
  auto* w = static_cast<PbWriter*>(lua_newuserdata(L, sizeof(PbWriter)));
  void* ud;
  lua_Alloc alloc = lua_getallocf(L, &ud);
  pb_writer_init(w, alloc, ud);
  luaL_setmetatable(L, kPbBufferMetatable);
  return w;
}

// The bytes of the value at `index` to append to `w`. The buffer itself is
// replaced in its stack slot by a string copy of its bytes first: appending
// grows the buffer and would move the bytes being read.
const char* value_bytes(lua_State* L, PbWriter* w, int index, size_t* size) {
  const char* bytes = pb_tobytes(L, index, size);
  if (bytes == nullptr) return luaL_checklstring(L, index, size);
  if (pb_testbuffer(L, index) == w) {
    lua_pushlstring(L, bytes, *size);
    lua_replace(L, index);
    bytes = lua_tostring(L, index);
  }
  return bytes;
}

// Appends the byte values first..top (strings, numbers, buffers, slices),
// emptying the buffer first when `reset` (after reading them: b:reset(b, b)
// doubles b).
void append_values(lua_State* L, PbWriter* w, int first, bool reset) {
  int top = lua_gettop(L);
  size_t size;
  for (int i = first; i <= top; ++i) value_bytes(L, w, i, &size);
  if (reset) pb_writer_reset(w);
  for (int i = first; i <= top; ++i) {
    const char* bytes = value_bytes(L, w, i, &size);
    pb_write_raw(w, bytes, size);
  }
  if (w->failed) raise_no_memory(L);
}

// Turns the 1-based, inclusive range i..j (negative from the end) of `size`
// bytes into an offset and a count.
void range_of(lua_State* L, int index, size_t size, size_t* offset, size_t* count) {
  lua_Integer n = static_cast<lua_Integer>(size);
  lua_Integer i = luaL_optinteger(L, index, 1);
  lua_Integer j = luaL_optinteger(L, index + 1, -1);
  if (i < 0) i = i < -n ? 1 : n + i + 1;
  if (j < 0) j = n + j + 1;
  if (i < 1) i = 1;
  if (j > n) j = n;
  *offset = static_cast<size_t>(i - 1);
  *count = i > j ? 0 : static_cast<size_t>(j - i + 1);
}

// ------------------------------------------------------------ pack

// Writes one value of format character `c` from argument `arg`; returns false
// for an unknown character.
bool pack_value(lua_State* L, PbWriter* w, char c, int arg) {
  size_t size;
  const char* bytes;
  switch (c) {
    case 'v':
      pb_write_varint(w, pb_check_rawint(L, arg));
      break;
    case 'd':
      pb_write_fixed32(w, static_cast<uint32_t>(pb_check_rawint(L, arg)));
      break;
    case 'q':
      pb_write_fixed64(w, pb_check_rawint(L, arg));
      break;
    case 's':
    case 't':  // "string", pb.typefmt's name for the same wire form
    case 'c':
      bytes = value_bytes(L, w, arg, &size);
      if (c != 'c') pb_write_varint(w, size);
      pb_write_raw(w, bytes, size);
      break;
    case 'b':
      pb_write_varint(w, lua_toboolean(L, arg) ? 1 : 0);
      break;
    case 'f':
      pb_write_float(w, pb_to_float(pb_check_float(L, arg, "float")));
      break;
    case 'F':
      pb_write_double(w, pb_check_float(L, arg, "double"));
      break;
    case 'i':
      pb_write_int32(w, static_cast<int32_t>(pb_check_typedint(L, arg, "int32")));
      break;
    case 'j':
      pb_write_varint(w, pb_zigzag32(static_cast<int32_t>(pb_check_typedint(L, arg, "sint32"))));
      break;
    case 'u':
      pb_write_varint(w, static_cast<uint32_t>(pb_check_typedint(L, arg, "uint32")));
      break;
    case 'x':
      pb_write_fixed32(w, static_cast<uint32_t>(pb_check_typedint(L, arg, "fixed32")));
      break;
    case 'y':
      pb_write_fixed32(w, static_cast<uint32_t>(pb_check_typedint(L, arg, "sfixed32")));
      break;
    case 'I':
      pb_write_varint(w, pb_check_typedint(L, arg, "int64"));
      break;
    case 'J':
      pb_write_varint(w, pb_zigzag64(static_cast<int64_t>(pb_check_typedint(L, arg, "sint64"))));
      break;
    case 'U':
      pb_write_varint(w, pb_check_typedint(L, arg, "uint64"));
      break;
    case 'X':
      pb_write_fixed64(w, pb_check_typedint(L, arg, "fixed64"));
      break;
    case 'Y':
      pb_write_fixed64(w, pb_check_typedint(L, arg, "sfixed64"));
      break;
    default:
      return false;
  }
  return true;
}

// "#": a varint of the length from the 1-based offset (negative from the
// end, below 1 taken as 1) to the end, inserted at that offset.
void pack_prefix(lua_State* L, PbWriter* w, int arg) {
  lua_Integer n = static_cast<lua_Integer>(w->size);
  lua_Integer offset = luaL_checkinteger(L, arg);
  if (offset < 0) offset = n + offset + 1;
  if (offset < 1) offset = 1;
  if (offset - 1 > n) luaL_error(L, "encode bytes failed");
  pb_write_prefix_len(w, static_cast<size_t>(offset - 1));
}

// Packs the arguments from `arg` on by the format; raises on a bad format or
// value. What was written before an error stays in the buffer.
void pack(lua_State* L, PbWriter* w, const char* format, int arg) {
  size_t open[kMaxNesting];
  int depth = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    char c = *f;
    if (c == '(') {
      if (depth == kMaxNesting) luaL_error(L, "format nested too deep");
      open[depth++] = pb_write_begin_len(w);
    } else if (c == ')') {
      if (depth == 0) luaL_error(L, "unexpected ')' in format");
      pb_write_end_len(w, open[--depth]);
    } else if (c == '#') {
      pack_prefix(L, w, arg++);
    } else if (c == ' ') {
      continue;
    } else if (!pack_value(L, w, c, arg++)) {
      luaL_error(L, "invalid formater: '%c'", c);
    }
    if (w->failed) raise_no_memory(L);
  }
  if (depth != 0) luaL_error(L, "unmatch '(' in format");
}

// ------------------------------------------------------------ functions

// new(...) -> a buffer holding the concatenated byte values.
int lbuffer_new(lua_State* L) {
  PbWriter* w = new_buffer(L);
  lua_insert(L, 1);
  append_values(L, w, 2, false);
  lua_settop(L, 1);
  return 1;
}

// The module's __call: buffer(...) is buffer.new(...).
int lbuffer_call(lua_State* L) {
  lua_remove(L, 1);
  return lbuffer_new(L);
}

// delete(b): frees the contents; the buffer stays usable (empty).
int lbuffer_delete(lua_State* L) {
  pb_writer_free(check_buffer(L, 1));
  return 0;
}

int lbuffer_gc(lua_State* L) {
  pb_writer_free(check_buffer(L, 1));
  return 0;
}

int lbuffer_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(check_buffer(L, 1)->size));
  return 1;
}

int lbuffer_tostring(lua_State* L) {
  lua_pushfstring(L, "pb.Buffer: %p", static_cast<void*>(check_buffer(L, 1)));
  return 1;
}

// reset(b, ...) -> b, holding the concatenated byte values (empty without).
int lbuffer_reset(lua_State* L) {
  PbWriter* w = check_buffer(L, 1);
  append_values(L, w, 2, true);
  lua_settop(L, 1);
  return 1;
}

// tohex(data [, i [, j]]) -> "01 AB ..." of the range (data: a buffer, a
// string or a slice).
int lbuffer_tohex(lua_State* L) {
  size_t size, offset, count;
  const char* bytes = pb_checkbytes(L, 1, &size);
  range_of(L, 2, size, &offset, &count);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t k = 0; k < count; ++k) {
    char hex[4];
    snprintf(hex, sizeof hex, k == 0 ? "%02X" : " %02X",
             static_cast<unsigned char>(bytes[offset + k]));
    luaL_addstring(&b, hex);  // the bytes stay put: nothing appends meanwhile
  }
  luaL_pushresult(&b);
  return 1;
}

// result(data [, i [, j]]) -> the bytes of the range.
int lbuffer_result(lua_State* L) {
  size_t size, offset, count;
  const char* bytes = pb_checkbytes(L, 1, &size);
  range_of(L, 2, size, &offset, &count);
  lua_pushlstring(L, bytes + offset, count);
  return 1;
}

// b:pack(format, ...) -> b; buffer.pack(format, ...) -> the packed string.
int lbuffer_pack(lua_State* L) {
  PbWriter* w = pb_testbuffer(L, 1);
  if (w != nullptr) {
    pack(L, w, luaL_checkstring(L, 2), 3);
    lua_settop(L, 1);
    return 1;
  }
  const char* format = luaL_checkstring(L, 1);
  w = new_buffer(L);  // at the top, above the values: collected on error
  pack(L, w, format, 2);
  lua_pushlstring(L, w->data, w->size);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"new", lbuffer_new},     {"delete", lbuffer_delete}, {"reset", lbuffer_reset},
    {"tohex", lbuffer_tohex}, {"result", lbuffer_result}, {"pack", lbuffer_pack},
    {nullptr, nullptr},
};

const luaL_Reg kMeta[] = {
    {"__gc", lbuffer_gc},
    {"__len", lbuffer_len},
    {"__tostring", lbuffer_tostring},
    {nullptr, nullptr},
};

}  // namespace

PbWriter* pb_testbuffer(lua_State* L, int index) {
  return static_cast<PbWriter*>(luaL_testudata(L, index, kPbBufferMetatable));
}

int luaopen_pb_buffer(lua_State* L) {
  pb_require_core(L);
  module_open(L, kFunctions);
  if (luaL_newmetatable(L, kPbBufferMetatable)) {
    luaL_setfuncs(L, kMeta, 0);
  }
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);  // the module's own metatable
  lua_pushcfunction(L, lbuffer_call);
  lua_setfield(L, -2, "__call");
  lua_setmetatable(L, -2);
  return 1;
}
