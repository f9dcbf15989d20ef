// Module "pb.slice": read-only views of bytes (metatable "pb.Slice") read
// by format characters, with a stack of nested views for sub-messages.
// A slice keeps the string it reads alive in its user value; a buffer's
// bytes are copied into a string first, since the buffer may grow and move
// them. Positions the application sees are 1-based: within the current view
// for the cursor formats, in the whole data for level().
#include "modules/protobuf/pb_slice.h"

#include <stdlib.h>
#include <string.h>

#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_buffer.h"
#include "modules/protobuf/pb_values.h"
#include "modules/protobuf/pb_wire.h"

namespace {

// A view of the data: 0-based offsets, `end` exclusive.
struct View {
  size_t pos;
  size_t start;
  size_t end;
};

struct Slice {
  const char* data;  // "" when empty, never null
  size_t size;
  View view;
  View* saved;  // the outer views, saved[0] the outermost; malloc'd
  int depth;    // views saved; level() is depth + 1
  int cap;
};

Slice* check_slice(lua_State* L, int index) {
  return static_cast<Slice*>(luaL_checkudata(L, index, kPbSliceMetatable));
}

Slice* test_slice(lua_State* L, int index) {
  return static_cast<Slice*>(luaL_testudata(L, index, kPbSliceMetatable));
}

void free_levels(Slice* s) {
  free(s->saved);
  s->saved = nullptr;
  s->depth = s->cap = 0;
}

// The 1-based inclusive range i..j (negative from the end, j defaulting to
// the end) of `size` bytes as an offset and an exclusive end.
void range_of(lua_State* L, int index, size_t size, size_t* from, size_t* to) {
  lua_Integer n = static_cast<lua_Integer>(size);
  lua_Integer i = luaL_optinteger(L, index, 1);
  lua_Integer j = luaL_optinteger(L, index + 1, -1);
  if (i < 0) i = n + i + 1;
  if (j < 0) j = n + j + 1;
  if (i < 1) i = 1;
  if (j > n) j = n;
  if (i > j + 1) i = j + 1;
  *from = static_cast<size_t>(i - 1);
  *to = static_cast<size_t>(j);
}

// [-0, +1] A new empty slice.
Slice* new_slice(lua_State* L) {
  auto* s = static_cast<Slice*>(lua_newuserdata(L, sizeof(Slice)));
  *s = Slice{"", 0, View{0, 0, 0}, nullptr, 0, 0};
  luaL_setmetatable(L, kPbSliceMetatable);
  return s;
}

// Points the slice at `index` (on the stack at `self`) to the bytes at `data`
// and the range i..j after it; without data it becomes empty.
void reset_slice(lua_State* L, int self, Slice* s, int data) {
  free_levels(s);
  *s = Slice{"", 0, View{0, 0, 0}, nullptr, 0, 0};
  if (lua_isnoneornil(L, data)) {
    lua_pushnil(L);
    lua_setuservalue(L, self);
    return;
  }
  size_t size;
  const char* bytes = pb_checkbytes(L, data, &size);
  if (lua_type(L, data) == LUA_TSTRING) {
    lua_pushvalue(L, data);
  } else {  // a buffer or slice: its bytes may move or go
    lua_pushlstring(L, bytes, size);
  }
  bytes = lua_tostring(L, -1);
  lua_setuservalue(L, self);  // the user value keeps the string alive
  size_t from, to;
  range_of(L, data + 1, size, &from, &to);
  s->data = bytes;
  s->size = size;
  s->view = View{from, from, to};
}

// Saves the current view and makes `inner` current.
void push_view(lua_State* L, Slice* s, View inner) {
  if (s->depth == s->cap) {
    int cap = s->cap == 0 ? 4 : s->cap * 2;
    void* grown = realloc(s->saved, sizeof(View) * static_cast<size_t>(cap));
    if (grown == nullptr) luaL_error(L, "not enough memory");
    s->saved = static_cast<View*>(grown);
    s->cap = cap;
  }
  s->saved[s->depth++] = s->view;
  s->view = inner;
}

// ------------------------------------------------------------ unpack

// Raises "<what> at offset N" for the value that started at `at`.
[[noreturn]] void bad_value(lua_State* L, const View* v, const char* at, const char* data,
                            const char* what) {
  luaL_error(L, "invalid %s at offset %d", what, static_cast<int>(at - (data + v->start)) + 1);
  __builtin_unreachable();
}

// Moves the cursor to the 1-based position `to` of the view (negative from
// its end), kept inside it.
void seek(View* v, lua_Integer to) {
  lua_Integer n = static_cast<lua_Integer>(v->end - v->start);
  if (to < 0) to = n + to + 1;
  if (to < 1) to = 1;
  if (to > n + 1) to = n + 1;
  v->pos = v->start + static_cast<size_t>(to - 1);
}

// Reads and pushes one value of format character `c`; returns false for an
// unknown character. `arg` is the next extra argument (for "c").
bool unpack_value(lua_State* L, const char* data, View* v, char c, int arg) {
  PbReader r{data + v->pos, data + v->end};
  const char* at = r.p;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  const char* bytes = "";
  size_t size = 0;
  switch (c) {
    case 'v':
    case 'b':
    case 'i':
    case 'j':
    case 'u':
    case 'I':
    case 'J':
    case 'U':
      if (!pb_read_varint(&r, &u64)) bad_value(L, v, at, data, "varint value");
      break;
    case 'd':
    case 'f':
    case 'x':
    case 'y':
      if (!pb_read_fixed32(&r, &u32)) bad_value(L, v, at, data, "fixed32 value");
      break;
    case 'q':
    case 'F':
    case 'X':
    case 'Y':
      if (!pb_read_fixed64(&r, &u64)) bad_value(L, v, at, data, "fixed64 value");
      break;
    case 's':
    case 't':  // "string", pb.typefmt's name for the same wire form
      if (!pb_read_bytes(&r, &bytes, &size)) bad_value(L, v, at, data, "bytes value");
      break;
    case 'c': {
      lua_Integer count = luaL_checkinteger(L, arg);
      if (count < 0 || static_cast<uint64_t>(count) > pb_reader_left(&r)) {
        bad_value(L, v, at, data, "sub string");
      }
      bytes = r.p;
      size = static_cast<size_t>(count);
      r.p += size;
      break;
    }
    default:
      return false;
  }
  switch (c) {
    case 'v':
    case 'U':
    case 'q':
    case 'X':
      pb_push_int64(L, u64, false);
      break;
    case 'I':
    case 'Y':
      pb_push_int64(L, u64, true);
      break;
    case 'J':
      pb_push_int64(L, static_cast<uint64_t>(pb_unzigzag64(u64)), true);
      break;
    case 'b':
      lua_pushboolean(L, u64 != 0);
      break;
    case 'i':
      lua_pushinteger(L, static_cast<int32_t>(u64));
      break;
    case 'j':
      lua_pushinteger(L, pb_unzigzag32(static_cast<uint32_t>(u64)));
      break;
    case 'u':
      lua_pushinteger(L, static_cast<uint32_t>(u64));
      break;
    case 'd':
    case 'x':
      lua_pushinteger(L, u32);
      break;
    case 'y':
      lua_pushinteger(L, static_cast<int32_t>(u32));
      break;
    case 'f': {
      float f;
      memcpy(&f, &u32, 4);
      lua_pushnumber(L, f);
      break;
    }
    case 'F': {
      double d;
      memcpy(&d, &u64, 8);
      lua_pushnumber(L, d);
      break;
    }
    default:
      lua_pushlstring(L, bytes, size);
      break;  // s, t, c
  }
  v->pos = static_cast<size_t>(r.p - data);
  return true;
}

// Unpacks by `format` from the view, extra arguments from `arg` on; returns
// the count of values pushed. At the end of the view a value reads as nil
// and unpacking stops there.
int unpack(lua_State* L, const char* data, View* v, const char* format, int arg) {
  int count = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    luaL_checkstack(L, 1, "too many values");
    char c = *f;
    if (c == '@') {
      lua_pushinteger(L, static_cast<lua_Integer>(v->pos - v->start) + 1);
    } else if (c == '*') {
      seek(v, luaL_checkinteger(L, arg++));
      continue;
    } else if (c == '+') {
      lua_Integer by = luaL_checkinteger(L, arg++);
      lua_Integer n = static_cast<lua_Integer>(v->end - v->start);
      if (by > n + 1) by = n + 1;  // the sum below cannot overflow
      if (by < -n - 1) by = -n - 1;
      lua_Integer to = static_cast<lua_Integer>(v->pos - v->start) + 1 + by;
      seek(v, to < 1 ? 1 : to);  // relative moves stop at the view's start
      continue;
    } else if (c == ' ') {
      continue;
    } else if (v->pos >= v->end && c != 'c') {
      if (!strchr("vdqstcbfFijuxyIJUXY", c)) luaL_error(L, "invalid formater: '%c'", c);
      lua_pushnil(L);
      return count + 1;
    } else if (!unpack_value(L, data, v, c, arg)) {
      luaL_error(L, "invalid formater: '%c'", c);
    } else if (c == 'c') {
      ++arg;
    }
    ++count;
  }
  return count;
}

// ------------------------------------------------------------ functions

// new([data [, i [, j]]]) -> a slice of data's range i..j.
int lslice_new(lua_State* L) {
  lua_settop(L, 3);
  Slice* s = new_slice(L);
  reset_slice(L, 4, s, 1);
  lua_settop(L, 4);
  return 1;
}

// The module's __call: slice(...) is slice.new(...).
int lslice_call(lua_State* L) {
  lua_remove(L, 1);
  return lslice_new(L);
}

// reset(s [, data [, i [, j]]]) -> s.
int lslice_reset(lua_State* L) {
  Slice* s = check_slice(L, 1);
  lua_settop(L, 4);
  reset_slice(L, 1, s, 2);
  lua_settop(L, 1);
  return 1;
}

// delete(s): empties the slice and frees its level stack.
int lslice_delete(lua_State* L) {
  lua_settop(L, 1);
  reset_slice(L, 1, check_slice(L, 1), 2);
  return 0;
}

int lslice_gc(lua_State* L) {
  free_levels(check_slice(L, 1));
  return 0;
}

int lslice_len(lua_State* L) {
  const View& v = check_slice(L, 1)->view;
  lua_pushinteger(L, static_cast<lua_Integer>(v.end - v.pos));
  return 1;
}

int lslice_tostring(lua_State* L) {
  lua_pushfstring(L, "pb.Slice: %p", static_cast<void*>(check_slice(L, 1)));
  return 1;
}

// level(s) -> the count of levels; level(s, n) -> position, start and end of
// level n (negative from the current one), 1-based in the data, or nil.
int lslice_level(lua_State* L) {
  Slice* s = check_slice(L, 1);
  lua_Integer levels = s->depth + 1;
  if (lua_isnoneornil(L, 2)) {
    lua_pushinteger(L, levels);
    return 1;
  }
  lua_Integer n = luaL_checkinteger(L, 2);
  if (n < 0) n = levels + n + 1;
  if (n < 1 || n > levels) return 0;
  const View& v = n == levels ? s->view : s->saved[n - 1];
  lua_pushinteger(L, static_cast<lua_Integer>(v.pos) + 1);
  lua_pushinteger(L, static_cast<lua_Integer>(v.start) + 1);
  lua_pushinteger(L, static_cast<lua_Integer>(v.end));
  return 3;
}

// enter(s) reads a length-delimited value and enters it (the outer cursor
// moves past it); enter(s, i [, j]) enters the range i..j of the current
// view. -> s
int lslice_enter(lua_State* L) {
  Slice* s = check_slice(L, 1);
  View inner;
  if (lua_isnoneornil(L, 2)) {
    PbReader r{s->data + s->view.pos, s->data + s->view.end};
    const char* bytes = "";
    size_t size = 0;
    if (!pb_read_bytes(&r, &bytes, &size)) {
      luaL_error(L, "bytes wireformat expected at offset %d",
                 static_cast<int>(s->view.pos - s->view.start) + 1);
    }
    size_t from = static_cast<size_t>(bytes - s->data);
    inner = View{from, from, from + size};
    s->view.pos = static_cast<size_t>(r.p - s->data);
  } else {
    size_t from, to;
    range_of(L, 2, s->view.end - s->view.start, &from, &to);
    inner = View{s->view.start + from, s->view.start + from, s->view.start + to};
  }
  push_view(L, s, inner);
  lua_settop(L, 1);
  return 1;
}

// leave(s [, n]) -> s and the level reached: goes back n levels (default 1),
// never below the first.
int lslice_leave(lua_State* L) {
  Slice* s = check_slice(L, 1);
  lua_Integer n = luaL_optinteger(L, 2, 1);
  lua_Integer levels = s->depth + 1;
  if (n > levels) luaL_error(L, "level (%I) exceed max level %I", n, levels);
  if (n > 0) {
    int to = n >= levels ? 0 : s->depth - static_cast<int>(n);
    if (to < s->depth) {
      s->view = s->saved[to];
      s->depth = to;
    }
  }
  lua_settop(L, 1);
  lua_pushinteger(L, s->depth + 1);
  return 2;
}

// Range arguments of tohex and result: the view from the cursor, or i..j of
// the current view.
void view_range(lua_State* L, Slice* s, const char** bytes, size_t* size) {
  const View& v = s->view;
  if (lua_isnoneornil(L, 2)) {
    *bytes = s->data + v.pos;
    *size = v.end - v.pos;
    return;
  }
  size_t from, to;
  range_of(L, 2, v.end - v.start, &from, &to);
  *bytes = s->data + v.start + from;
  *size = to - from;
}

// result(s [, i [, j]]) -> the bytes left in the view, or its range i..j.
int lslice_result(lua_State* L) {
  Slice* s = check_slice(L, 1);
  const char* bytes;
  size_t size;
  view_range(L, s, &bytes, &size);
  lua_pushlstring(L, size != 0 ? bytes : "", size);
  return 1;
}

// tohex(s [, i [, j]]) -> the same as "01 AB ..." text.
int lslice_tohex(lua_State* L) {
  Slice* s = check_slice(L, 1);
  const char* bytes;
  size_t size;
  view_range(L, s, &bytes, &size);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t k = 0; k < size; ++k) {
    unsigned char byte = static_cast<unsigned char>(bytes[k]);
    if (k != 0) luaL_addchar(&b, ' ');
    luaL_addchar(&b, kHex[byte >> 4]);
    luaL_addchar(&b, kHex[byte & 15]);
  }
  luaL_pushresult(&b);
  return 1;
}

// s:unpack(format, ...) reads from the slice and moves its cursor;
// slice.unpack(data, format, ...) reads from the start of any byte value.
int lslice_unpack(lua_State* L) {
  Slice* s = test_slice(L, 1);
  const char* format = luaL_checkstring(L, 2);
  if (s != nullptr) {
    return unpack(L, s->data, &s->view, format, 3);
  }
  size_t size;
  const char* bytes = pb_checkbytes(L, 1, &size);
  View v{0, 0, size};
  return unpack(L, bytes, &v, format, 3);
}

const luaL_Reg kFunctions[] = {
    {"new", lslice_new},       {"delete", lslice_delete}, {"reset", lslice_reset},
    {"level", lslice_level},   {"enter", lslice_enter},   {"leave", lslice_leave},
    {"unpack", lslice_unpack}, {"result", lslice_result}, {"tohex", lslice_tohex},
    {nullptr, nullptr},
};

const luaL_Reg kMeta[] = {
    {"__gc", lslice_gc},
    {"__len", lslice_len},
    {"__tostring", lslice_tostring},
    {nullptr, nullptr},
};

}  // namespace

const char* pb_tobytes(lua_State* L, int index, size_t* size) {
  *size = 0;
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return lua_tolstring(L, index, size);
    case LUA_TUSERDATA: {
      if (PbWriter* w = pb_testbuffer(L, index)) {
        *size = w->size;
        return w->data != nullptr ? w->data : "";
      }
      if (Slice* s = test_slice(L, index)) {
        *size = s->view.end - s->view.pos;
        return s->data + s->view.pos;
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

const char* pb_checkbytes(lua_State* L, int index, size_t* size) {
  const char* bytes = pb_tobytes(L, index, size);
  if (bytes == nullptr) {
    luaL_argerror(
        L, index,
        lua_pushfstring(L, "string/buffer/slice expected, got %s", luaL_typename(L, index)));
  }
  return bytes;
}

// [-0, +1] A slice over `size` bytes at `data` that nothing keeps alive: for
// pb.unsafe, whose caller answers for the memory.
void pb_push_unowned_slice(lua_State* L, const char* data, size_t size) {
  Slice* s = new_slice(L);
  s->data = data;
  s->size = size;
  s->view = View{0, 0, size};
}

int luaopen_pb_slice(lua_State* L) {
  pb_require_core(L);
  module_open(L, kFunctions);
  if (luaL_newmetatable(L, kPbSliceMetatable)) {
    luaL_setfuncs(L, kMeta, 0);
  }
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, lslice_call);
  lua_setfield(L, -2, "__call");
  lua_setmetatable(L, -2);
  return 1;
}
