// Encoding Lua tables into protocol-buffer bytes and decoding bytes into Lua
// tables, straight between the wire and the Lua stack, driven by the type
// tables of pb_schema.h: pb_encode.cpp, pb_decode.cpp and their shared part
// pb_codec.cpp, used by the "pb" binding (pb.cpp) only.
//
// Everything here runs inside Lua calls and may raise (bad values, malformed
// bytes, hooks): the codec owns nothing that a longjmp could leak. Its only
// native memory is a PbWriter inside a userdata that sits on the Lua stack
// for the duration of the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lua.hpp>

#include "modules/protobuf/pb_schema.h"
#include "modules/protobuf/pb_values.h"
#include "modules/protobuf/pb_wire.h"

// Messages nested deeper than this are refused (a table that contains
// itself, hostile bytes): the codec recurses on the C stack.
constexpr int kPbMaxDepth = 100;

enum PbDefaultMode : uint8_t { kDefaultsAuto, kDefaultsNone, kDefaultsCopy, kDefaultsMeta };

// Engine-wide options (pb.option).
struct PbOptions {
  bool enum_as_value = false;
  PbInt64Mode int64_mode = kPbInt64Number;
  uint8_t default_mode = kDefaultsAuto;
  bool hooks = false;
  bool encode_hooks = false;
  bool encode_default_values = false;
  bool decode_default_array = false;
  bool decode_default_message = false;
  bool encode_order = false;
};

// Slots of a pb.State's user value table.
enum PbStateSlot {
  kSlotHooks = 1,    // type name -> decode hook
  kSlotEncodeHooks,  // type name -> encode hook
  kSlotDefaults,     // type -> defaults table
  kSlotNames,        // type -> array of its field names as Lua strings
  kSlotArrayMeta,    // metatable of decoded arrays (pb.defaults "*array"), or nil
  kSlotMapMeta,      // metatable of decoded maps (pb.defaults "*map"), or nil
};

// One encode or decode call.
struct PbCodec {
  lua_State* L;
  const PbSchema* schema;
  PbOptions options;
  int state_values;  // stack index of the state's user value table
  int names;         // stack index of its kSlotNames table
  int defaults;      // stack index of its kSlotDefaults table
  const char* base;  // start of the bytes being decoded, for offsets
  PbWriter* writer;  // where encoding goes
  int depth;         // message nesting
  int arg;           // argument number for errors (pb.pack), 0 for none
};

// [-0, +0] Encodes the table (or hooked value) at `index` as a message of
// `type` into codec->writer (no tag, no length).
void pb_encode_message(PbCodec* codec, const PbType* type, int index);
// [-0, +0] Encodes the value at `index` as field `field` (tag included);
// nil writes nothing.
void pb_encode_field(PbCodec* codec, const PbType* owner, const PbField* field, int index);

// [-0, +1] Decodes `size` bytes as a message of `type` into the table at
// `table` (a fresh one when 0) and pushes the resulting value: hooks and
// defaults apply unless `bare` (pb.unpack's outer message).
void pb_decode_message(PbCodec* codec, const PbType* type, const char* data, size_t size, int table,
                       bool bare);

// [-0, +1] The defaults table of `type` (built on first use and kept in the
// state until pb.defaults(type, nil)).
void pb_push_defaults(PbCodec* codec, const PbType* type);
// [-0, +0|1] The explicit default of `field` ([default = ...]) as a value of
// its kind; false (nothing pushed) when it has none or it does not parse.
bool pb_push_explicit_default(PbCodec* codec, const PbField* field, uint8_t kind);
// [-0, +1] The default of one field as unpack gives it (a decoded empty
// message for message fields), or nil.
void pb_push_field_default(PbCodec* codec, const PbType* owner, const PbField* field);

// Reads an integer from a number or a "#"-prefixed (or plain numeric) text;
// 1 on success, 0 when the value has the wrong type, -1 when a text does not
// parse.
int pb_to_int64(lua_State* L, int index, uint64_t* out);

// [-0, +0, v] Raises the formatted message, as an argument error of
// codec->arg when that is set (pb.pack).
[[noreturn]] void pb_codec_error(PbCodec* codec, const char* fmt, ...);
// [-0, +0|1] Calls the hook of `type` in state slot `slot` with the value at
// `index`; a non-nil result is left on top (true), else nothing is pushed.
bool pb_call_hook(PbCodec* codec, int slot, const PbType* type, int index);
// Whether repeated values of `kind` may travel packed.
bool pb_is_packable(uint8_t kind);

// Whether defaults apply to decoded tables of `type` under `options`.
uint8_t pb_default_mode(const PbOptions* options, const PbType* type);
