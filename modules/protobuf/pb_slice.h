// The byte values of module "pb" and its sub-modules: a Lua string, a
// pb.Slice (pb.slice) or a pb.Buffer (pb.buffer). Every function that takes
// "data" (pb.decode, pb.load, pb.unpack, slice.new, buffer.tohex, ...) reads
// it through these, so all of them accept the same three forms.
#pragma once

#include <stddef.h>

#include <lua.hpp>

// [-0, +0] The bytes of the value at `index` and their count: a string
// whole, a slice from its cursor to the end of its current view, a buffer
// whole. Null (and *size 0) for any other value; never raises. The bytes
// stay valid while the value is alive and unchanged (a buffer that grows
// moves them).
const char* pb_tobytes(lua_State* L, int index, size_t* size);

// [-0, +0, v] The same, raising the argument error "string/buffer/slice
// expected, got <type>" for any other value.
const char* pb_checkbytes(lua_State* L, int index, size_t* size);

// [-0, +1] A pb.Slice over `size` bytes at `data` (not null) that nothing
// keeps alive: for pb.unsafe, whose caller answers for the memory. Needs
// module pb.slice opened in the engine (its metatable).
void pb_push_unowned_slice(lua_State* L, const char* data, size_t size);
