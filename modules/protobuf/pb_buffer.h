// The pb.Buffer value of pb.buffer for module "pb": pb.encode(type, t, b)
// and pb.pack(type, b, ...) append to a buffer through its writer.
#pragma once

#include <lua.hpp>

#include "modules/protobuf/pb_wire.h"

// [-0, +0] The writer of the pb.Buffer at `index`, or null when the value is
// not one. A caller that appends checks `failed` afterwards (no memory) and
// raises; the buffer keeps what was complete before its call when it
// restores `size`.
PbWriter* pb_testbuffer(lua_State* L, int index);
