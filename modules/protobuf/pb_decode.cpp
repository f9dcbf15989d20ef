// Decoding wire bytes into Lua tables (see pb_codec.h): values straight onto
// the stack, field names as per-type Lua strings, defaults and empty arrays
// only for fields the bytes did not carry.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "modules/protobuf/pb_codec.h"

namespace {

constexpr int kMaxDefaultDepth = 32;  // decode_default_message's own limit

int offset_at(const PbCodec* c, const char* p) { return static_cast<int>(p - c->base) + 1; }

const char* name_of(const PbField* f) { return f->name.c_str(); }

[[noreturn]] void bad_wire(PbCodec* c, const char* what, const char* p) {
  pb_codec_error(c, "invalid %s value at offset %d", what, offset_at(c, p));
}

uint64_t read_varint(PbCodec* c, PbReader* r) {
  uint64_t v;
  if (!pb_read_varint(r, &v)) bad_wire(c, "varint", r->p);
  return v;
}

void read_bytes(PbCodec* c, PbReader* r, const char** data, size_t* size) {
  const char* start = r->p;
  uint64_t len;
  if (!pb_read_varint(r, &len)) {
    pb_codec_error(c, "invalid bytes length: 0 (at offset %d)", offset_at(c, start));
  }
  if (len > pb_reader_left(r)) {
    pb_codec_error(c, "unfinished bytes (len %d at offset %d)", static_cast<int>(len),
                   offset_at(c, r->p));
  }
  *data = r->p;
  *size = static_cast<size_t>(len);
  r->p += len;
}

// Skips the value of an unknown field. Group markers carry no value.
void skip_value(PbCodec* c, PbReader* r, uint32_t wire) {
  uint64_t v;
  uint32_t v32;
  const char* d;
  size_t n;
  switch (wire) {
    case kPbWireVarint:
      read_varint(c, r);
      break;
    case kPbWireFixed64:
      if (!pb_read_fixed64(r, &v)) bad_wire(c, "fixed64", r->p);
      break;
    case kPbWireFixed32:
      if (!pb_read_fixed32(r, &v32)) bad_wire(c, "fixed32", r->p);
      break;
    case kPbWireBytes:
      read_bytes(c, r, &d, &n);
      break;
    case kPbWireGroupStart:
    case kPbWireGroupEnd:
      break;
    default:
      pb_codec_error(c, "invalid wire type %d at offset %d", static_cast<int>(wire),
                     offset_at(c, r->p));
  }
}

void decode_body(PbCodec* c, const PbType* type, PbReader* r, int table, uint32_t group, bool bare);

// [-0, +1] A decoded message of `type`: bytes when group is 0, else the rest
// of `r` up to the end of group `group`. Unresolved types push nil.
void push_message(PbCodec* c, const PbType* type, PbReader* r, uint32_t group, int into) {
  if (group != 0) {
    if (type == nullptr) {
      // Skip the group's contents with an empty type (never freed: threads
      // may use it while the process exits).
      static const PbType* const kEmpty = new PbType;
      decode_body(c, kEmpty, r, 0, group, true);
      lua_pop(c->L, 1);
      lua_pushnil(c->L);
      return;
    }
    decode_body(c, type, r, into, group, false);
    return;
  }
  const char* data;
  size_t size;
  read_bytes(c, r, &data, &size);
  if (type == nullptr) {
    lua_pushnil(c->L);
    return;
  }
  PbReader sub = pb_reader_init(data, size);
  decode_body(c, type, &sub, into, 0, false);
}

void push_enum(PbCodec* c, const PbField* f, uint64_t raw) {
  lua_State* L = c->L;
  const PbType* type = pb_field_type(c->schema, f);
  const PbEnumValue* value =
      type != nullptr ? pb_enum_value(type, static_cast<int32_t>(raw)) : nullptr;
  if (value == nullptr) {
    pb_push_int64_as(L, raw, false, c->options.int64_mode);
  } else if (c->options.enum_as_value) {
    lua_pushinteger(L, value->number);
  } else {
    lua_pushlstring(L, value->name.data(), value->name.size());
  }
  if (c->options.hooks && type != nullptr && pb_call_hook(c, kSlotHooks, type, -1)) {
    lua_remove(L, -2);
  }
}

// [-0, +1] One scalar (or enum) value of `kind` read from `r`.
void push_scalar(PbCodec* c, const PbField* f, uint8_t kind, PbReader* r) {
  lua_State* L = c->L;
  PbInt64Mode mode = c->options.int64_mode;
  uint32_t v32;
  uint64_t v64;
  switch (kind) {
    case kPbDouble:
    case kPbFixed64:
    case kPbSfixed64: {
      if (!pb_read_fixed64(r, &v64)) bad_wire(c, "fixed64", r->p);
      if (kind == kPbDouble) {
        double d;
        memcpy(&d, &v64, 8);
        lua_pushnumber(L, d);
      } else {
        pb_push_int64_as(L, v64, kind == kPbSfixed64, mode);
      }
      return;
    }
    case kPbFloat:
    case kPbFixed32:
    case kPbSfixed32: {
      if (!pb_read_fixed32(r, &v32)) bad_wire(c, "fixed32", r->p);
      if (kind == kPbFloat) {
        float fl;
        memcpy(&fl, &v32, 4);
        lua_pushnumber(L, fl);
      } else if (kind == kPbFixed32) {
        lua_pushinteger(L, v32);
      } else {
        lua_pushinteger(L, static_cast<int32_t>(v32));
      }
      return;
    }
    case kPbString:
    case kPbBytes: {
      const char* data;
      size_t size;
      read_bytes(c, r, &data, &size);
      lua_pushlstring(L, data, size);
      return;
    }
    default:
      break;
  }
  v64 = read_varint(c, r);
  switch (kind) {
    case kPbInt64:
      pb_push_int64_as(L, v64, true, mode);
      break;
    case kPbUint64:
      pb_push_int64_as(L, v64, false, mode);
      break;
    case kPbInt32:
      lua_pushinteger(L, static_cast<int32_t>(v64));
      break;
    case kPbUint32:
      lua_pushinteger(L, static_cast<uint32_t>(v64));
      break;
    case kPbSint32:
      lua_pushinteger(L, pb_unzigzag32(static_cast<uint32_t>(v64)));
      break;
    case kPbSint64:
      pb_push_int64_as(L, static_cast<uint64_t>(pb_unzigzag64(v64)), true, mode);
      break;
    case kPbBool:
      lua_pushboolean(L, v64 != 0);
      break;
    case kPbEnum:
      push_enum(c, f, v64);
      break;
    default:
      lua_pushnil(L);
      break;
  }
}

// [-0, +1] The zero value of a scalar or enum field.
void push_zero(PbCodec* c, const PbField* f, uint8_t kind) {
  lua_State* L = c->L;
  switch (kind) {
    case kPbDouble:
    case kPbFloat:
      lua_pushnumber(L, 0.0);
      break;
    case kPbBool:
      lua_pushboolean(L, 0);
      break;
    case kPbString:
    case kPbBytes:
      lua_pushliteral(L, "");
      break;
    case kPbEnum: {
      const PbType* type = pb_field_type(c->schema, f);
      const PbEnumValue* value = type != nullptr ? pb_enum_value(type, 0) : nullptr;
      if (value != nullptr && !c->options.enum_as_value) {
        lua_pushlstring(L, value->name.data(), value->name.size());
      } else {
        lua_pushinteger(L, 0);
      }
      break;
    }
    case kPbMessage:
    case kPbGroup:
    case kPbTypeUnknown:
      lua_pushnil(L);
      break;
    default:
      lua_pushinteger(L, 0);
      break;
  }
}

// The message being decoded: its type, its table and the Lua strings of
// its field names (by declaration index), all on the stack.
struct Target {
  const PbType* type;
  int table;
  int names;
  bool fresh;     // a table the decoder made (else the caller's)
  uint64_t seen;  // fields decoded, by declaration index (the first 64)
};

// [-0, +1] The Lua string of a field's name, interned once per type.
void push_name(PbCodec* c, const Target& t, const PbField* f) {
  lua_rawgeti(c->L, t.names, (f - t.type->fields.data()) + 1);
}

// [-0, +1] The array of field-name strings of `type`, made on first use.
int push_names(PbCodec* c, const PbType* type) {
  lua_State* L = c->L;
  if (lua_rawgetp(L, c->names, type) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, static_cast<int>(type->fields.size()), 0);
    for (size_t i = 0; i < type->fields.size(); ++i) {
      lua_pushlstring(L, type->fields[i].name.data(), type->fields[i].name.size());
      lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    lua_pushvalue(L, -1);
    lua_rawsetp(L, c->names, type);
  }
  return lua_gettop(L);
}

// [-0, +1] The table of repeated or map field `f` in the target's table,
// made (with the default metatable of its kind, room for `size` items) when
// missing; `first` says it is known to be missing.
int push_container(PbCodec* c, const Target& t, const PbField* f, bool map, bool first = false,
                   int size = 0) {
  lua_State* L = c->L;
  int table = t.table;
  if (!first) {
    push_name(c, t, f);
    if (lua_rawget(L, table) == LUA_TTABLE) return lua_gettop(L);
    lua_pop(L, 1);
  }
  lua_createtable(L, map ? 0 : size, map ? size : 0);
  lua_rawgeti(L, c->state_values, map ? kSlotMapMeta : kSlotArrayMeta);
  if (lua_istable(L, -1)) {
    lua_setmetatable(L, -2);
  } else {
    lua_pop(L, 1);
  }
  push_name(c, t, f);
  lua_pushvalue(L, -2);
  lua_rawset(L, table);
  return lua_gettop(L);
}

// Values in `size` bytes of a packed field of `kind` (varints counted by
// their last bytes).
int packed_count(uint8_t kind, const char* data, size_t size) {
  int wire = pb_type_wire(kind);
  if (wire == kPbWireFixed32) return static_cast<int>(size / 4);
  if (wire == kPbWireFixed64) return static_cast<int>(size / 8);
  int n = 0;
  for (size_t i = 0; i < size; ++i) n += static_cast<unsigned char>(data[i]) < 0x80;
  return n;
}

// How many values of the field whose tag was just read follow in a row,
// this one included: sizes a new array or map at once. Stops early at
// anything it cannot skip cheaply.
int count_run(const PbReader* r, uint32_t wire, uint64_t tag) {
  PbReader ahead = *r;
  int n = 0;
  for (;;) {
    uint64_t v;
    const char* d;
    size_t size;
    bool ok = wire == kPbWireBytes    ? pb_read_bytes(&ahead, &d, &size)
              : wire == kPbWireVarint ? pb_read_varint(&ahead, &v)
                                      : false;
    if (!ok) return n + 1;
    ++n;
    if (!pb_read_varint(&ahead, &v) || v != tag) return n;
  }
}

void append(lua_State* L, int array) {
  lua_rawseti(L, array, static_cast<lua_Integer>(lua_rawlen(L, array)) + 1);
}

void decode_map_entry(PbCodec* c, const Target& t, const PbField* f, const PbType* entry,
                      PbReader* r, bool first) {
  lua_State* L = c->L;
  const char* data;
  size_t size;
  int hint = first ? count_run(r, kPbWireBytes, pb_tag(f->number, kPbWireBytes)) : 0;
  read_bytes(c, r, &data, &size);
  int map = push_container(c, t, f, true, first, hint);
  const PbField* kf = pb_type_field_number(entry, 1);
  const PbField* vf = pb_type_field_number(entry, 2);
  lua_pushnil(L);  // key slot
  lua_pushnil(L);  // value slot
  int slot = lua_gettop(L) - 1;
  PbReader sub = pb_reader_init(data, size);
  while (!pb_reader_done(&sub)) {
    uint64_t tag = read_varint(c, &sub);
    uint32_t wire = static_cast<uint32_t>(tag & 7);
    const PbField* part = (tag >> 3) == 1 ? kf : (tag >> 3) == 2 ? vf : nullptr;
    uint8_t kind = part != nullptr ? pb_field_kind(c->schema, part) : 0;
    if (part == nullptr || pb_type_wire(kind) != static_cast<int>(wire)) {
      skip_value(c, &sub, wire);
      continue;
    }
    if (kind == kPbMessage) {
      push_message(c, pb_field_type(c->schema, part), &sub, 0, 0);
    } else {
      push_scalar(c, part, kind, &sub);
    }
    lua_replace(L, part == kf ? slot : slot + 1);
  }
  for (int i = 0; i < 2; ++i) {
    const PbField* part = i == 0 ? kf : vf;
    if (!lua_isnil(L, slot + i) || part == nullptr) continue;
    uint8_t kind = pb_field_kind(c->schema, part);
    if (kind == kPbMessage) {
      const PbType* type = pb_field_type(c->schema, part);
      if (type == nullptr) continue;
      pb_decode_message(c, type, "", 0, 0, false);
    } else {
      push_zero(c, part, kind);
    }
    lua_replace(L, slot + i);
  }
  if (!lua_isnil(L, slot) && !lua_isnil(L, slot + 1)) {
    lua_rawset(L, map);
  } else {
    lua_pop(L, 2);
  }
  lua_pop(L, 1);  // the map
}

void field_mismatch(PbCodec* c, const PbField* f, uint8_t kind, uint32_t wire, const char* p) {
  int expected = pb_type_wire(kind);
  pb_codec_error(c, "type mismatch for %sfield '%s' at offset %d, %s expected for type %s, got %s",
                 f->label == kPbRepeated ? "repeated " : "", name_of(f), offset_at(c, p),
                 expected < 0 ? "<unknown>" : pb_wire_name(static_cast<uint32_t>(expected)),
                 pb_type_name(kind), pb_wire_name(wire));
}

void decode_field(PbCodec* c, Target& t, const PbField* f, uint32_t wire, PbReader* r) {
  lua_State* L = c->L;
  int table = t.table;
  size_t index = static_cast<size_t>(f - t.type->fields.data());
  bool first = false;  // the table surely has no value for the field yet
  if (index < 64) {
    first = t.fresh && (t.seen >> index & 1) == 0;
    t.seen |= uint64_t{1} << index;
  }
  uint8_t kind = pb_field_kind(c->schema, f);
  if (wire > kPbWireFixed32) pb_codec_error(c, "unknown type %s (%d)", pb_type_name(kind), kind);
  int expected = pb_type_wire(kind);
  bool repeated = f->label == kPbRepeated;
  if (repeated && wire == kPbWireBytes && pb_is_packable(kind)) {  // packed
    const char* data;
    size_t size;
    read_bytes(c, r, &data, &size);
    int array = push_container(c, t, f, false, first, packed_count(kind, data, size));
    PbReader sub = pb_reader_init(data, size);
    lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, array));
    while (!pb_reader_done(&sub)) {
      push_scalar(c, f, kind, &sub);
      lua_rawseti(L, array, ++n);
    }
    lua_pop(L, 1);
    return;
  }
  if (expected != static_cast<int>(wire)) field_mismatch(c, f, kind, wire, r->p);
  if (kind == kPbMessage || kind == kPbGroup) {
    const PbType* type = pb_field_type(c->schema, f);
    uint32_t group = kind == kPbGroup ? static_cast<uint32_t>(f->number) : 0;
    if (type != nullptr && type->is_map && repeated && group == 0) {
      decode_map_entry(c, t, f, type, r, first);
      return;
    }
    if (repeated) {
      int hint = first ? count_run(r, wire, pb_tag(f->number, wire)) : 0;
      int array = type != nullptr ? push_container(c, t, f, false, first, hint) : 0;
      push_message(c, type, r, group, 0);
      if (array != 0) {
        append(L, array);
        lua_pop(L, 1);
      } else {
        lua_pop(L, 1);
      }
      return;
    }
    int into = 0;
    push_name(c, t, f);
    if (!first) {  // a message read twice merges
      lua_pushvalue(L, -1);
      if (lua_rawget(L, table) == LUA_TTABLE) {
        into = lua_gettop(L);
      } else {
        lua_pop(L, 1);
      }
    }
    push_message(c, type, r, group, into);
    if (into != 0) lua_remove(L, into);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 2);
      return;
    }
  } else if (repeated) {
    int hint = first ? count_run(r, wire, pb_tag(f->number, wire)) : 0;
    int array = push_container(c, t, f, false, first, hint);
    push_scalar(c, f, kind, r);
    append(L, array);
    lua_pop(L, 1);
    return;
  } else {
    push_name(c, t, f);
    push_scalar(c, f, kind, r);
  }
  lua_rawset(L, table);
  if (f->oneof_index >= 0) {
    // The last member read wins: an earlier member leaves the table.
    lua_pushlstring(L, f->oneof_name.data(), f->oneof_name.size());
    if (lua_rawget(L, table) == LUA_TSTRING && f->name != lua_tostring(L, -1)) {
      lua_pushnil(L);
      lua_rawset(L, table);
    } else {
      lua_pop(L, 1);
    }
    lua_pushlstring(L, f->oneof_name.data(), f->oneof_name.size());
    push_name(c, t, f);
    lua_rawset(L, table);
  }
}

// Fills what the default mode adds to a decoded table of `type` at `table`.
// Whether field `f` of the target may be missing from its table: not when
// the decoder saw it (tracked for the first 64 fields of fresh tables).
bool may_be_missing(const Target& t, const PbField* f) {
  size_t i = static_cast<size_t>(f - t.type->fields.data());
  return !t.fresh || i >= 64 || (t.seen >> i & 1) == 0;
}

// [-1, +0] Sets t[name of f] = the value on top, unless the table has one.
void set_if_missing(PbCodec* c, const Target& t, const PbField* f) {
  lua_State* L = c->L;
  size_t i = static_cast<size_t>(f - t.type->fields.data());
  if (!t.fresh || i >= 64) {
    push_name(c, t, f);
    if (lua_rawget(L, t.table) != LUA_TNIL) {
      lua_pop(L, 2);
      return;
    }
    lua_pop(L, 1);
  }
  push_name(c, t, f);
  lua_insert(L, -2);
  lua_rawset(L, t.table);
}

// Fills what the default mode adds to a decoded table: defaults of absent
// fields (copied or through the metatable), empty arrays and maps, empty
// messages (decode_default_message).
void fill_defaults(PbCodec* c, const Target& t) {
  lua_State* L = c->L;
  const PbType* type = t.type;
  uint8_t mode = pb_default_mode(&c->options, type);
  int defaults = 0;  // pushed when first needed
  if (mode == kDefaultsMeta) {
    pb_push_defaults(c, type);
    defaults = lua_gettop(L);
    lua_pushvalue(L, defaults);
    lua_setmetatable(L, t.table);
  }
  bool arrays = mode != kDefaultsNone || c->options.decode_default_array;
  for (const PbField& f : type->fields) {
    if (!may_be_missing(t, &f)) continue;
    if (f.label == kPbRepeated) {
      if (!arrays) continue;
      uint8_t kind = pb_field_kind(c->schema, &f);
      const PbType* ft = kind == kPbMessage ? pb_field_type(c->schema, &f) : nullptr;
      push_container(
          c, t, &f, ft != nullptr && ft->is_map,
          t.fresh && may_be_missing(t, &f) && static_cast<size_t>(&f - type->fields.data()) < 64);
      lua_pop(L, 1);
    } else if (mode == kDefaultsCopy && f.oneof_index < 0) {
      if (defaults == 0) {
        pb_push_defaults(c, type);
        defaults = lua_gettop(L);
      }
      push_name(c, t, &f);
      if (lua_rawget(L, defaults) == LUA_TNIL) {
        lua_pop(L, 1);
      } else {
        set_if_missing(c, t, &f);
      }
    }
    if (c->options.decode_default_message && f.label != kPbRepeated && f.oneof_index < 0 &&
        pb_field_kind(c->schema, &f) == kPbMessage) {
      // Recursive types would make defaults without end: they stop at
      // themselves (and any chain at a fixed depth).
      const PbType* ft = pb_field_type(c->schema, &f);
      if (ft == nullptr || ft == type || c->depth > kMaxDefaultDepth) continue;
      pb_decode_message(c, ft, "", 0, 0, false);
      set_if_missing(c, t, &f);
    }
  }
  if (defaults != 0) lua_remove(L, defaults);
}

void decode_body(PbCodec* c, const PbType* type, PbReader* r, int table, uint32_t group,
                 bool bare) {
  lua_State* L = c->L;
  if (++c->depth > kPbMaxDepth) pb_codec_error(c, "message nesting too deep");
  luaL_checkstack(L, 16, "message nesting too deep");
  bool fresh = table == 0;
  if (fresh) {
    lua_createtable(L, 0, static_cast<int>(type->fields.size()));
  } else {
    lua_pushvalue(L, table);
  }
  table = lua_gettop(L);
  Target t{type, table, push_names(c, type), fresh, 0};
  bool ended = group == 0;
  while (!pb_reader_done(r)) {
    uint64_t tag = read_varint(c, r);
    uint32_t wire = static_cast<uint32_t>(tag & 7);
    uint64_t number = tag >> 3;
    if (group != 0 && wire == kPbWireGroupEnd && number == group) {
      ended = true;
      break;
    }
    const PbField* f = number <= kPbMaxFieldNumber
                           ? pb_type_field_number(type, static_cast<uint32_t>(number))
                           : nullptr;
    if (f == nullptr) {
      skip_value(c, r, wire);
    } else {
      decode_field(c, t, f, wire, r);
    }
  }
  if (!ended) pb_codec_error(c, "unfinished group at offset %d", offset_at(c, r->p));
  if (!bare) {
    fill_defaults(c, t);
    if (c->options.hooks && pb_call_hook(c, kSlotHooks, type, table)) lua_replace(L, table);
  }
  lua_pop(L, 1);  // the names
  --c->depth;
}

}  // namespace

// [-0, +0|1] Pushes the parsed explicit default of `f`; false when it has
// none that parses.
bool pb_push_explicit_default(PbCodec* c, const PbField* f, uint8_t kind) {
  lua_State* L = c->L;
  if (!f->has_default) return false;
  const char* s = f->default_value.c_str();
  char* end = nullptr;
  switch (kind) {
    case kPbString:
    case kPbBytes:
      lua_pushlstring(L, f->default_value.data(), f->default_value.size());
      return true;
    case kPbBool:
      if (f->default_value != "true" && f->default_value != "false") return false;
      lua_pushboolean(L, f->default_value == "true");
      return true;
    case kPbDouble:
    case kPbFloat: {
      double d = strtod(s, &end);
      if (end == s || *end != '\0') return false;
      lua_pushnumber(L, d);
      return true;
    }
    case kPbEnum: {
      const PbType* type = pb_field_type(c->schema, f);
      int32_t number;
      if (type == nullptr || !pb_enum_number(type, f->default_value, &number)) return false;
      if (c->options.enum_as_value) {
        lua_pushinteger(L, number);
      } else {
        lua_pushlstring(L, f->default_value.data(), f->default_value.size());
      }
      return true;
    }
    case kPbMessage:
    case kPbGroup:
    case kPbTypeUnknown:
      return false;
    default: {
      errno = 0;
      bool is_unsigned =
          kind == kPbUint64 || kind == kPbFixed64 || kind == kPbUint32 || kind == kPbFixed32;
      uint64_t v = is_unsigned ? strtoull(s, &end, 0) : static_cast<uint64_t>(strtoll(s, &end, 0));
      if (end == s || *end != '\0' || errno != 0) return false;
      lua_pushinteger(L, static_cast<lua_Integer>(v));
      return true;
    }
  }
}

void pb_push_defaults(PbCodec* c, const PbType* type) {
  lua_State* L = c->L;
  if (lua_rawgetp(L, c->defaults, type) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, static_cast<int>(type->fields.size()) + 1);
  int t = lua_gettop(L);
  for (const PbField& f : type->fields) {
    if (f.label == kPbRepeated || f.oneof_index >= 0) continue;
    uint8_t kind = pb_field_kind(c->schema, &f);
    bool pushed = pb_push_explicit_default(c, &f, kind);
    if (!pushed && type->is_proto3 && !f.proto3_optional && kind != kPbMessage &&
        kind != kPbGroup && kind != kPbTypeUnknown) {
      push_zero(c, &f, kind);
      pushed = true;
    }
    if (pushed) lua_setfield(L, t, f.name.c_str());
  }
  lua_pushvalue(L, t);
  lua_setfield(L, t, "__index");
  lua_pushvalue(L, t);
  lua_rawsetp(L, c->defaults, type);
}

void pb_push_field_default(PbCodec* c, const PbType* owner, const PbField* f) {
  lua_State* L = c->L;
  uint8_t kind = pb_field_kind(c->schema, f);
  if (kind == kPbMessage || kind == kPbGroup) {
    const PbType* type = pb_field_type(c->schema, f);
    if (type == nullptr) {
      lua_pushnil(L);
    } else {
      pb_decode_message(c, type, "", 0, 0, false);
    }
    return;
  }
  if (f->label == kPbRepeated) {
    lua_newtable(L);
    return;
  }
  if (pb_push_explicit_default(c, f, kind)) return;
  if (owner->is_proto3) {
    push_zero(c, f, kind);
  } else {
    lua_pushnil(L);
  }
}

void pb_decode_message(PbCodec* c, const PbType* type, const char* data, size_t size, int table,
                       bool bare) {
  PbReader r = pb_reader_init(data, size);
  const char* base = c->base;
  if (base == nullptr) c->base = data;
  decode_body(c, type, &r, table == 0 ? 0 : lua_absindex(c->L, table), 0, bare);
  c->base = base;
}
