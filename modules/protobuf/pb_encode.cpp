// Encoding Lua tables into wire bytes (see pb_codec.h): fields in number
// order, proto3 zeros left out, messages length-delimited in place.
#include "modules/protobuf/pb_codec.h"

namespace {

const char* name_of(const PbField* f) { return f->name.c_str(); }

// Returns the value's 64-bit pattern from pb_to_int64. A result of 0 means the value is not a
// number or a '#'-style string, and a negative result means it was text that failed to parse. Each
// case gets its own error message.
uint64_t check_integer(PbCodec* c, const PbField* f, int index) {
  uint64_t value = 0;
  int got = pb_to_int64(c->L, index, &value);
  if (got == 0) {
    pb_codec_error(c, "number/'#number' expected for field '%s', got %s", name_of(f),
                   luaL_typename(c->L, index));
  }
  if (got < 0) pb_codec_error(c, "integer format error: '%s'", lua_tostring(c->L, index));
  return value;
}

// lua_tonumberx also accepts strings that Lua can convert, so "1.5" is taken for a double field.
// Other types raise.
lua_Number check_number(PbCodec* c, const PbField* f, int index) {
  int ok = 0;
  lua_Number n = lua_tonumberx(c->L, index, &ok);
  if (!ok) {
    pb_codec_error(c, "number expected for field '%s', got %s", name_of(f),
                   luaL_typename(c->L, index));
  }
  return n;
}

// Takes a number as a raw varint. A string is first tried as a value name of the field's enum type
// and then as a '#' or '-' prefixed integer. Any other string or type raises.
void encode_enum(PbCodec* c, const PbField* f, int index) {
  lua_State* L = c->L;
  int t = lua_type(L, index);
  if (t == LUA_TNUMBER) {
    pb_write_varint(c->writer, check_integer(c, f, index));
    return;
  }
  if (t != LUA_TSTRING) {
    pb_codec_error(c, "number/string expected at enum field '%s', got %s", name_of(f),
                   luaL_typename(L, index));
  }
  size_t len;
  const char* s = lua_tolstring(L, index, &len);
  const PbType* type = pb_field_type(c->schema, f);
  int32_t number;
  // A null type, meaning the enum is not in the schema, skips the name lookup, so only the
  // numeric-string forms still work.
  if (type != nullptr && pb_enum_number(type, std::string_view(s, len), &number)) {
    pb_write_int32(c->writer, number);
    return;
  }
  uint64_t value;
  // Only strings starting with '#' or '-' are parsed as numbers, so a plain digit string such as
  // "3" that is not a value name still raises below.
  if ((s[0] == '#' || s[0] == '-') && pb_to_int64(L, index, &value) > 0) {
    pb_write_varint(c->writer, value);
    return;
  }
  pb_codec_error(c, "can not encode unknown enum '%s' at field '%s'", s, name_of(f));
}

// Writes one value of `kind` (no tag); message values go length-delimited.
void encode_value(PbCodec* c, const PbField* f, uint8_t kind, int index) {
  lua_State* L = c->L;
  PbWriter* w = c->writer;
  int pushed = 0;
  // A hook on a message, enum or group type may replace the Lua value. When pb_call_hook reports
  // success, its result on the stack top is what gets encoded, and `pushed` makes the final
  // lua_pop remove it.
  if (c->options.encode_hooks && (kind == kPbMessage || kind == kPbEnum || kind == kPbGroup)) {
    const PbType* type = pb_field_type(c->schema, f);
    if (type != nullptr && pb_call_hook(c, kSlotEncodeHooks, type, index)) {
      index = lua_gettop(L);
      pushed = 1;
    }
  }
  switch (kind) {
    case kPbDouble:
      pb_write_double(w, check_number(c, f, index));
      break;
    case kPbFloat:
      pb_write_float(w, static_cast<float>(check_number(c, f, index)));
      break;
    case kPbInt64:
    case kPbUint64:
      pb_write_varint(w, check_integer(c, f, index));
      break;
    case kPbInt32:
      // Casting keeps the low 32 bits, so a 64-bit input larger than int32 wraps before
      // pb_write_int32 sees it.
      pb_write_int32(w, static_cast<int32_t>(check_integer(c, f, index)));
      break;
    case kPbUint32:
      // The cast drops the high half, so 4294967301 (2^32 + 5) is written as 5.
      pb_write_varint(w, static_cast<uint32_t>(check_integer(c, f, index)));
      break;
    case kPbSint32:
      // The value is cut to 32 bits before the zigzag step, so only the low half of a 64-bit input
      // counts.
      pb_write_varint(w, pb_zigzag32(static_cast<int32_t>(check_integer(c, f, index))));
      break;
    case kPbSint64:
      pb_write_varint(w, pb_zigzag64(static_cast<int64_t>(check_integer(c, f, index))));
      break;
    case kPbFixed64:
    case kPbSfixed64:
      pb_write_fixed64(w, check_integer(c, f, index));
      break;
    case kPbFixed32:
    case kPbSfixed32:
      pb_write_fixed32(w, static_cast<uint32_t>(check_integer(c, f, index)));
      break;
    case kPbBool: {
      int t = lua_type(L, index);
      // A number means true when it is non-zero, and a boolean is taken as is. The value is
      // computed before the type check, but any other type raises before anything is written.
      bool value = t == LUA_TNUMBER ? lua_tonumber(L, index) != 0 : lua_toboolean(L, index);
      if (t != LUA_TBOOLEAN && t != LUA_TNUMBER) {
        pb_codec_error(c, "boolean expected for field '%s', got %s", name_of(f),
                       luaL_typename(L, index));
      }
      pb_write_varint(w, value ? 1 : 0);
      break;
    }
    case kPbString:
    case kPbBytes: {
      // A strict type check: unlike lua_tolstring, numbers are refused here rather than turned
      // into text.
      if (lua_type(L, index) != LUA_TSTRING) {
        pb_codec_error(c, "string expected for field '%s', got %s", name_of(f),
                       luaL_typename(L, index));
      }
      size_t len;
      const char* s = lua_tolstring(L, index, &len);
      pb_write_bytes(w, s, len);
      break;
    }
    case kPbEnum:
      encode_enum(c, f, index);
      break;
    case kPbMessage:
    case kPbGroup: {
      if (lua_type(L, index) != LUA_TTABLE) {
        pb_codec_error(c, "table expected at field '%s', got %s", name_of(f),
                       luaL_typename(L, index));
      }
      const PbType* type = pb_field_type(c->schema, f);
      // A group's start tag was written by the caller. Its fields follow inline and it closes with
      // an end tag of the same field number, whereas a message reserves a length slot that
      // pb_write_end_len fills once the size is known.
      if (kind == kPbGroup) {
        pb_encode_message(c, type, index);
        pb_write_tag(w, static_cast<uint32_t>(f->number), kPbWireGroupEnd);
      } else {
        size_t mark = pb_write_begin_len(w);
        pb_encode_message(c, type, index);
        pb_write_end_len(w, mark);
      }
      break;
    }
    default:
      pb_codec_error(c, "unknown type %s", pb_type_name(kind));
  }
  // Removes the hook result pushed above, or nothing when no hook ran.
  lua_pop(L, pushed);
}

// A value that proto3 leaves off the wire.
bool is_zero(PbCodec* c, const PbField* f, uint8_t kind, int index) {
  // Zero numbers count as default for every kind except string and bytes, false only for bool
  // fields, and empty strings only for string and bytes. For enums, a name counts when it maps to
  // value 0, while "#0" is not treated as default. Tables and other types never count.
  lua_State* L = c->L;
  switch (lua_type(L, index)) {
    case LUA_TNUMBER:
      return kind != kPbString && kind != kPbBytes && lua_tonumber(L, index) == 0;
    case LUA_TBOOLEAN:
      return kind == kPbBool && !lua_toboolean(L, index);
    case LUA_TSTRING: {
      size_t len;
      const char* s = lua_tolstring(L, index, &len);
      if (kind == kPbString || kind == kPbBytes) return len == 0;
      if (kind != kPbEnum) return false;
      const PbType* type = pb_field_type(c->schema, f);
      int32_t number;
      return type != nullptr && pb_enum_number(type, std::string_view(s, len), &number) &&
             number == 0;
    }
    default:
      return false;
  }
}

// Each Lua pair becomes its own length-delimited entry under the map field's number, with key as
// entry field 1 and value as field 2. Entries follow lua_next order, so output order is the
// table's traversal order.
void encode_map(PbCodec* c, const PbField* f, const PbType* entry, int index) {
  lua_State* L = c->L;
  const PbField* key = pb_type_field_number(entry, 1);
  const PbField* value = pb_type_field_number(entry, 2);
  // Room is checked for the iteration key and value plus the slots that nested encoding and hooks
  // push.
  luaL_checkstack(L, 4, "message too deep");
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    int top = lua_gettop(L);
    pb_write_tag(c->writer, static_cast<uint32_t>(f->number), kPbWireBytes);
    size_t mark = pb_write_begin_len(c->writer);
    // The key sits at top-1 and the value at top. The entry type is a map, so pb_encode_field
    // writes zero keys and values instead of dropping them.
    if (key != nullptr) pb_encode_field(c, entry, key, top - 1);
    if (value != nullptr) pb_encode_field(c, entry, value, top);
    pb_write_end_len(c->writer, mark);
    // Pops only the value, leaving the key for the next lua_next call.
    lua_pop(L, 1);
  }
}

// Walks entries 1..n by raw access, so __index and __len are ignored. A message type missing from
// the schema writes nothing, and a map entry type is handed to encode_map.
void encode_repeated(PbCodec* c, const PbField* f, uint8_t kind, int index) {
  lua_State* L = c->L;
  if (lua_type(L, index) != LUA_TTABLE) {
    pb_codec_error(c, "table expected at field '%s', got %s", name_of(f), luaL_typename(L, index));
  }
  const PbType* type = nullptr;
  if (kind == kPbMessage || kind == kPbGroup) {
    type = pb_field_type(c->schema, f);
    if (type == nullptr) return;  // not loaded (or cleared): nothing to write
    if (type->is_map) return encode_map(c, f, type, index);
  }
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, index));
  uint32_t number = static_cast<uint32_t>(f->number);
  // Packed fields get one tag and one length, with all elements written back to back without their
  // own tags.
  if (f->packed && pb_is_packable(kind)) {
    pb_write_tag(c->writer, number, kPbWireBytes);
    size_t mark = pb_write_begin_len(c->writer);
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_rawgeti(L, index, i);
      encode_value(c, f, kind, lua_gettop(L));
      lua_pop(L, 1);
    }
    pb_write_end_len(c->writer, mark);
    return;
  }
  // Unpacked elements each get a tag. Groups use the group-start wire type, which pb_encode_value
  // closes with the end tag.
  uint32_t wire = kind == kPbGroup ? kPbWireGroupStart : static_cast<uint32_t>(pb_type_wire(kind));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, index, i);
    pb_write_tag(c->writer, number, wire);
    encode_value(c, f, kind, lua_gettop(L));
    lua_pop(L, 1);
  }
}

}  // namespace

// ------------------------------------------------------------ interface

void pb_encode_field(PbCodec* c, const PbType* owner, const PbField* f, int index) {
  lua_State* L = c->L;
  // Made absolute because later pushes would shift a relative index such as the -1 passed from
  // pb_encode_message.
  index = lua_absindex(L, index);
  if (lua_isnil(L, index)) return;
  uint8_t kind = pb_field_kind(c->schema, f);
  if (f->label == kPbRepeated) return encode_repeated(c, f, kind, index);
  // Repeated fields have already branched off. A singular message or group whose type is not
  // loaded is skipped silently.
  if ((kind == kPbMessage || kind == kPbGroup) && pb_field_type(c->schema, f) == nullptr) return;
  // Proto3 zero omission applies only outside map entries and oneofs, not to proto3 optional
  // fields, and only when encode_default_values is off.
  if (owner->is_proto3 && !owner->is_map && f->oneof_index < 0 && !f->proto3_optional &&
      !c->options.encode_default_values && is_zero(c, f, kind, index)) {
    return;
  }
  // An unknown kind falls back to the varint wire type, since pb_type_wire returns -1 for it.
  uint32_t wire = kind == kPbGroup         ? kPbWireGroupStart
                  : kind == kPbTypeUnknown ? kPbWireVarint
                                           : static_cast<uint32_t>(pb_type_wire(kind));
  pb_write_tag(c->writer, static_cast<uint32_t>(f->number), wire);
  encode_value(c, f, kind, index);
}

void pb_encode_message(PbCodec* c, const PbType* type, int index) {
  lua_State* L = c->L;
  index = lua_absindex(L, index);
  // The depth counter is decremented only on a normal return below.
  if (++c->depth > kPbMaxDepth) pb_codec_error(c, "message nesting too deep");
  luaL_checkstack(L, 8, "message nesting too deep");
  // Fields are visited in field-number order from `sorted`. rawget by name ignores metamethods,
  // and table keys that are not schema fields are never read.
  for (const PbField* f : type->sorted) {
    lua_pushlstring(L, f->name.data(), f->name.size());
    if (lua_rawget(L, index) != LUA_TNIL) pb_encode_field(c, type, f, -1);
    lua_pop(L, 1);
  }
  --c->depth;
}
