// Entry points of module "pb" for its sub-modules (pb.unsafe, pb.buffer,
// pb.slice): decoding and loading with the engine's current pb state and
// options, exactly as pb.decode and pb.load do.
//
// Values the sub-modules define and pb accepts:
//   - pb.decode(type, data) and pb.load(data) take a string or a pb.Slice /
//     pb.Buffer value; pb reads its bytes through the sub-modules' helper
//     (pb_slice.h) once it exists, strings only until then.
//   - pb.encode(type, t, b) appends to a pb.Buffer; pb reaches the buffer's
//     PbWriter (pb_wire.h) through the sub-modules' helper (pb_buffer.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lua.hpp>

// [-0, +1, e] Decodes `size` bytes as a message of `type_name` (full name,
// leading "." optional) and pushes the table; returns 1. Raises as pb.decode
// does (unknown type, malformed data). The bytes are read during the call
// only.
int pb_decode_bytes(lua_State* L, const char* type_name, const char* data, size_t size);

// [-0, +2, m] Loads a serialized FileDescriptorSet into the current state
// and pushes what pb.load returns: true and the bytes read, or false and the
// offset where reading stopped. Returns 2.
int pb_load_bytes(lua_State* L, const char* data, size_t size);

