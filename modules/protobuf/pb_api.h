// Entry points of module "pb" for its sub-modules (pb.unsafe, pb.buffer,
// pb.slice): decoding and loading with the engine's current pb state and
// options, exactly as pb.decode and pb.load do.
//
// Values the sub-modules define and pb accepts:
//   - pb.decode(type, data), pb.unpack and pb.load(data) take a string or a
//     pb.Slice / pb.Buffer value; pb reads its bytes through pb_slice.h.
//   - pb.encode(type, t, b) and pb.pack(type, b, ...) append to a pb.Buffer;
//     pb reaches the buffer's PbWriter (pb_wire.h) through pb_buffer.h.
//   - The sub-modules read the engine's int64 option through
//     pb_int64_mode (pb_values.h), which pb defines.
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
// and pushes what pb.load returns: true and one past the bytes read, or
// false and the 1-based offset of the value where reading stopped.
// Returns 2.
int pb_load_bytes(lua_State* L, const char* data, size_t size);
