// Module "pb.unsafe": pb over raw memory that the caller vouches for (a
// pointer and a length, say from an FFI or another module): nothing checks
// that the memory is valid, hence the name.
#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_api.h"
#include "modules/protobuf/pb_slice.h"
#include "modules/protobuf/pb_values.h"

namespace {

// The pointer at `index`: a userdata that is not null, else the argument
// error "userdata expected, got <type>".
const char* check_pointer(lua_State* L, int index) {
  void* p = lua_touserdata(L, index);
  if (p == nullptr) {
    luaL_argerror(L, index,
                  lua_pushfstring(L, "userdata expected, got %s", luaL_typename(L, index)));
  }
  return static_cast<const char*>(p);
}

size_t check_length(lua_State* L, int index) {
  lua_Integer n = luaL_checkinteger(L, index);
  luaL_argcheck(L, n >= 0, index, "length must not be negative");
  return static_cast<size_t>(n);
}

// load(pointer, length) -> as pb.load.
int lunsafe_load(lua_State* L) {
  const char* data = check_pointer(L, 1);
  size_t size = check_length(L, 2);
  return pb_load_bytes(L, data, size);
}

// decode(type, pointer, length) -> as pb.decode.
int lunsafe_decode(lua_State* L) {
  const char* type = luaL_checkstring(L, 1);
  const char* data = check_pointer(L, 2);
  size_t size = check_length(L, 3);
  return pb_decode_bytes(L, type, data, size);
}

// slice(pointer, length) -> a pb.Slice over that memory.
int lunsafe_slice(lua_State* L) {
  const char* data = check_pointer(L, 1);
  size_t size = check_length(L, 2);
  pb_push_unowned_slice(L, data, size);
  return 1;
}

// touserdata(data) -> a light userdata pointing at the bytes of a string,
// buffer or slice, and their count; a null pointer and 0 for anything else.
int lunsafe_touserdata(lua_State* L) {
  size_t size;
  const char* bytes = pb_tobytes(L, 1, &size);
  lua_pushlightuserdata(L, const_cast<char*>(bytes));
  lua_pushinteger(L, static_cast<lua_Integer>(size));
  return 2;
}

// use("global" | "local") -> true. Every engine of this daemon keeps its
// own pb state: engines run on threads of their own, and a state shared
// between them would be read and changed without a lock. Both answers name
// an arrangement that holds, so both are accepted as they are.
int lunsafe_use(lua_State* L) {
  static const char* const kModes[] = {"global", "local", nullptr};
  luaL_checkoption(L, 1, nullptr, kModes);
  lua_pushboolean(L, 1);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"load", lunsafe_load},   {"decode", lunsafe_decode},
    {"slice", lunsafe_slice}, {"touserdata", lunsafe_touserdata},
    {"use", lunsafe_use},     {nullptr, nullptr},
};

}  // namespace

int luaopen_pb_unsafe(lua_State* L) {
  pb_require_core(L);
  // Slices made here need pb.slice's metatable.
  luaL_requiref(L, "pb.slice", luaopen_pb_slice, 0);
  lua_pop(L, 1);
  return module_open(L, kFunctions);
}
