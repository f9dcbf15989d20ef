// Library module "pb": protocol buffers for the application, with the
// interface of the common Lua protocol-buffers library (lua-protobuf), on our
// own descriptor loader and wire codec.
// Metatables: "pb.State" (a set of loaded types with its hooks and defaults;
// the engine's current one sits in the registry) and "pb.Box" (the engine's
// reusable encode buffer; while a call uses it, only the stack holds it, so
// a Lua error mid-call leaves it to the collector).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_api.h"
#include "modules/protobuf/pb_buffer.h"
#include "modules/protobuf/pb_codec.h"
#include "modules/protobuf/pb_slice.h"

namespace {

// Their addresses key the engine's pb values in the registry.
const char kOptionsKey = 0;
// The registry slot at kCurrentKey holds the current pb.State userdata, and the slot at kWriterKey
// holds the reusable pb.Box. The writer slot is nil while a call has taken the box out, and
// luaopen_pb fills the kOptionsKey slot once per engine.
const char kCurrentKey = 0;
const char kWriterKey = 0;

// Body of a pb.State userdata. Its uservalue is a table whose integer slots hold the state's
// tables of hooks, encode hooks, names, defaults and the map/array metatables, all reached through
// push_state.
struct PbStateBox {
  PbSchema* schema;
};

// Body of a pb.Box userdata; wrapping the writer in a userdata lets writer_gc free its memory when
// the box is collected.
struct PbWriterBox {
  PbWriter writer;
};

// ------------------------------------------------------------ engine values

PbOptions* get_options(lua_State* L) {
  // A nil slot, before luaopen_pb has run in this engine, makes lua_touserdata return null.
  // pb_int64_mode relies on that. Popping is fine because the registry keeps the userdata alive.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kOptionsKey);
  PbOptions* options = static_cast<PbOptions*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return options;
}

int state_gc(lua_State* L) {
  PbStateBox* box = static_cast<PbStateBox*>(luaL_checkudata(L, 1, kPbStateMetatable));
  PbSchema* schema = box->schema;
  // The pointer is cleared before freeing, so the box no longer refers to the freed schema after
  // collection.
  box->schema = nullptr;
  pb_schema_free(schema);
  return 0;
}

// [-0, +1] A new empty state: closed first, then given its schema.
PbStateBox* new_state(lua_State* L) {
  PbStateBox* box = static_cast<PbStateBox*>(lua_newuserdata(L, sizeof(PbStateBox)));
  box->schema = nullptr;
  // The metatable is set before pb_schema_new runs. If allocation fails and luaL_error raises, the
  // userdata, whose schema is still null, is collected through state_gc.
  luaL_setmetatable(L, kPbStateMetatable);
  lua_createtable(L, kSlotMapMeta, 0);
  // Each slot in this range gets its own fresh table. Slots outside it stay nil until pb.defaults
  // sets or creates them.
  for (int slot = kSlotHooks; slot <= kSlotNames; ++slot) {
    lua_newtable(L);
    lua_rawseti(L, -2, slot);
  }
  // Pops the slot table, so only the userdata remains, matching [-0, +1].
  lua_setuservalue(L, -2);
  box->schema = pb_schema_new();
  if (box->schema == nullptr) luaL_error(L, "not enough memory");
  return box;
}

// [-0, +2] The current state (made when there is none) and its value table.
PbStateBox* push_state(lua_State* L) {
  // The first call in an engine creates a state and installs it as current. The copy is needed
  // because lua_rawsetp pops the value it stores.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kCurrentKey) == LUA_TNIL) {
    lua_pop(L, 1);
    new_state(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kCurrentKey);
  }
  PbStateBox* box = static_cast<PbStateBox*>(lua_touserdata(L, -1));
  // Leaves the userdata at -2 and its value table at -1. Callers that first fix the top at n
  // address them as n+1 and n+2.
  lua_getuservalue(L, -1);
  return box;
}

int writer_gc(lua_State* L) {
  PbWriterBox* box = static_cast<PbWriterBox*>(luaL_checkudata(L, 1, kPbBoxMetatable));
  // Also frees a box that a Lua error dropped mid-call, since such a box is then held only by the
  // stack.
  pb_writer_free(&box->writer);
  return 0;
}

// [-0, +1] The engine's encode buffer, emptied, taken out of the registry
// for the call (a nested call from a hook gets a fresh one).
PbWriter* take_writer(lua_State* L) {
  // Taking the box out of the registry means a nested call, for example pb.encode inside a hook,
  // finds nil and builds its own writer. The outer call's bytes are then never overwritten.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kWriterKey) == LUA_TUSERDATA) {
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kWriterKey);
  } else {
    lua_pop(L, 1);
    PbWriterBox* box = static_cast<PbWriterBox*>(lua_newuserdata(L, sizeof(PbWriterBox)));
    // The writer is initialised before the metatable is attached, so writer_gc always finds an
    // initialised writer. It is then reinitialised to use the engine's allocator.
    pb_writer_init(&box->writer);
    luaL_setmetatable(L, kPbBoxMetatable);
    void* ud;
    lua_Alloc alloc = lua_getallocf(L, &ud);
    pb_writer_init(&box->writer, alloc, ud);
  }
  PbWriter* w = &static_cast<PbWriterBox*>(lua_touserdata(L, -1))->writer;
  // A reused box still holds the previous call's bytes, so it is emptied first.
  pb_writer_reset(w);
  return w;
}

// [-0, +1] The writer's bytes as a string, or appended to the pb.Buffer at
// `target` (then that buffer) when it is not 0; the writer at `box` goes
// back to the registry for the next call.
void push_written(lua_State* L, PbWriter* w, int box, int target) {
  // A failed writer raises before the box is put back. The next call then builds a new box and
  // this one is left to the collector.
  if (w->failed) luaL_error(L, "not enough memory");
  if (target != 0) {
    PbWriter* out = pb_testbuffer(L, target);
    // Appends this call's bytes to the caller's buffer, which is then the result instead of a new
    // string.
    pb_write_raw(out, w->data, w->size);
    if (out->failed) luaL_error(L, "not enough memory");
    lua_pushvalue(L, target);
  } else {
    // data can be null when nothing was written, for example for an empty message, so "" stands in
    // as the source of zero bytes.
    lua_pushlstring(L, w->data != nullptr ? w->data : "", w->size);
  }
  // Only a successful call returns the box to the registry for reuse.
  lua_pushvalue(L, box);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kWriterKey);
}

// ------------------------------------------------------------ arguments

// The bytes of a data argument: a string, pb.Slice or pb.Buffer (none or
// nil reads as empty where optional).
const char* data_arg(lua_State* L, int index, size_t* size, bool optional) {
  // Used for the data argument of pb.decode, where omitting it decodes an empty message.
  if (optional && lua_isnoneornil(L, index)) {
    *size = 0;
    return "";
  }
  return pb_checkbytes(L, index, size);
}

const PbType* check_type(lua_State* L, const PbSchema* schema, int index) {
  size_t len;
  const char* name = luaL_checklstring(L, index, &len);
  const PbType* type = pb_schema_find(schema, std::string_view(name, len));
  // The name is printed only up to its first NUL because of %s, even though the lookup used the
  // full length.
  if (type == nullptr) luaL_error(L, "type '%s' does not exists", name);
  return type;
}

// [-0, +2] A codec over the state pushed at `values` (its value table); the
// tables of names and defaults it uses go on the stack.
PbCodec make_codec(lua_State* L, const PbStateBox* box, int values) {
  // Precondition: luaopen_pb has run, because get_options's result is dereferenced. The options
  // are copied, so a hook that calls pb.option during this call does not change this codec.
  PbCodec c;
  c.L = L;
  c.schema = box->schema;
  c.options = *get_options(L);
  // An absolute index is needed because the two pushes below shift relative indices. The names and
  // defaults tables stay on the stack and must remain there while the codec is used.
  c.state_values = lua_absindex(L, values);
  lua_rawgeti(L, c.state_values, kSlotNames);
  c.names = lua_gettop(L);
  lua_rawgeti(L, c.state_values, kSlotDefaults);
  c.defaults = lua_gettop(L);
  c.base = nullptr;
  c.writer = nullptr;
  c.depth = 0;
  c.arg = 0;
  return c;
}

// ------------------------------------------------------------ type info

// [-0, +3] name, basename and kind of a type.
int push_type_info(lua_State* L, const PbType* type) {
  lua_pushlstring(L, type->name.data(), type->name.size());
  // basename is an offset into the full name. For ".pkg.Msg" with basename 5, this pushes "Msg".
  lua_pushstring(L, type->name.c_str() + type->basename);
  // A type is reported as "enum" first, then "map", otherwise "message".
  lua_pushstring(L, type->is_enum ? "enum" : type->is_map ? "map" : "message");
  return 3;
}

// [-0, +5|7] name, number, type, default, label [, oneof name, index].
int push_field_info(lua_State* L, PbCodec* codec, const PbField* f) {
  const PbSchema* schema = codec->schema;
  lua_pushlstring(L, f->name.data(), f->name.size());
  lua_pushinteger(L, f->number);
  uint8_t kind = pb_field_kind(schema, f);
  // Message and enum fields report their type name; scalar fields report the name of their kind.
  if (!f->type_name.empty()) {
    lua_pushlstring(L, f->type_name.data(), f->type_name.size());
  } else {
    lua_pushstring(L, pb_type_name(kind));
  }
  // Pushes nil in place of the default when the field has no explicit default.
  if (!pb_push_explicit_default(codec, f, kind)) lua_pushnil(L);
  lua_pushstring(L, f->label == kPbRepeated   ? (f->packed ? "packed" : "repeated")
                    : f->label == kPbRequired ? "required"
                                              : "optional");
  // A negative oneof_index marks a field outside any oneof; then only five values are returned.
  if (f->oneof_index < 0) return 5;
  lua_pushlstring(L, f->oneof_name.data(), f->oneof_name.size());
  lua_pushinteger(L, f->oneof_index);
  return 7;
}

const PbField* field_arg(lua_State* L, const PbType* type, int index) {
  // A number selects by field number. It is cast to uint32_t, so a negative number becomes a large
  // one.
  if (lua_type(L, index) == LUA_TNUMBER) {
    return pb_type_field_number(type, static_cast<uint32_t>(lua_tointeger(L, index)));
  }
  size_t len;
  const char* name = luaL_checklstring(L, index, &len);
  return pb_type_field(type, std::string_view(name, len));
}

// ------------------------------------------------------------ hex

int hex_digit(int ch) {
  // Returns -1 for any non-hex character, which lpb_fromhex then skips.
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The [i, j] range of `size` bytes as string.sub takes it; false when empty.
bool byte_range(lua_State* L, int index, size_t size, size_t* from, size_t* to) {
  // Missing bounds default to the whole string. For size 5 with i=-2 and j=-1: i=4, j=5, from=3,
  // to=5, covering the last two bytes. An i below -n clamps to 1, j above n clamps to n, and i=7
  // with n=5 gives i>j, so the range is empty.
  lua_Integer i = luaL_optinteger(L, index, 1);
  lua_Integer j = luaL_optinteger(L, index + 1, -1);
  lua_Integer n = static_cast<lua_Integer>(size);
  if (i < 0) i = i < -n ? 1 : n + i + 1;
  if (i == 0) i = 1;
  if (j < 0) j = n + j + 1;
  if (j > n) j = n;
  if (i > j) return false;
  *from = static_cast<size_t>(i - 1);
  *to = static_cast<size_t>(j);
  return true;
}

// ------------------------------------------------------------ options

struct OptionEntry {
  // One pb.option name with the setter it applies to the engine's shared PbOptions.
  const char* name;
  void (*set)(PbOptions*);
};

// Names come in opposite pairs, plus four modes sharing default_mode. Later calls overwrite
// earlier ones, and lpb_option searches the table linearly.
const OptionEntry kOptions[] = {
    {"enum_as_name", [](PbOptions* o) { o->enum_as_value = false; }},
    {"enum_as_value", [](PbOptions* o) { o->enum_as_value = true; }},
    {"int64_as_number", [](PbOptions* o) { o->int64_mode = kPbInt64Number; }},
    {"int64_as_string", [](PbOptions* o) { o->int64_mode = kPbInt64String; }},
    {"int64_as_hexstring", [](PbOptions* o) { o->int64_mode = kPbInt64HexString; }},
    {"auto_default_values", [](PbOptions* o) { o->default_mode = kDefaultsAuto; }},
    {"no_default_values", [](PbOptions* o) { o->default_mode = kDefaultsNone; }},
    {"use_default_values", [](PbOptions* o) { o->default_mode = kDefaultsCopy; }},
    {"use_default_metatable", [](PbOptions* o) { o->default_mode = kDefaultsMeta; }},
    {"enable_hooks", [](PbOptions* o) { o->hooks = true; }},
    {"disable_hooks", [](PbOptions* o) { o->hooks = false; }},
    {"enable_enchooks", [](PbOptions* o) { o->encode_hooks = true; }},
    {"disable_enchooks", [](PbOptions* o) { o->encode_hooks = false; }},
    {"encode_default_values", [](PbOptions* o) { o->encode_default_values = true; }},
    {"no_encode_default_values", [](PbOptions* o) { o->encode_default_values = false; }},
    {"decode_default_array", [](PbOptions* o) { o->decode_default_array = true; }},
    {"no_decode_default_array", [](PbOptions* o) { o->decode_default_array = false; }},
    {"encode_order", [](PbOptions* o) { o->encode_order = true; }},
    {"no_encode_order", [](PbOptions* o) { o->encode_order = false; }},
    {"decode_default_message", [](PbOptions* o) { o->decode_default_message = true; }},
    {"no_decode_default_message", [](PbOptions* o) { o->decode_default_message = false; }},
};

// typefmt's two directions: format character <-> type name.
struct TypeFormat {
  const char* name;
  const char* format;
};

// "v" stands for both enum and varint, and "!" for both gstart and gend. A lookup from format
// character finds the first match: "v" gives "enum" because varint is skipped, and "!" gives
// "gstart".
const TypeFormat kTypeFormats[] = {
    {"double", "F"},   {"float", "f"},   {"int64", "I"},  {"uint64", "U"}, {"int32", "i"},
    {"fixed64", "X"},  {"fixed32", "x"}, {"bool", "b"},   {"string", "t"}, {"group", "g"},
    {"message", "S"},  {"bytes", "s"},   {"uint32", "u"}, {"enum", "v"},   {"sfixed32", "y"},
    {"sfixed64", "Y"}, {"sint32", "j"},  {"sint64", "J"}, {"varint", "v"}, {"64bit", "q"},
    {"gstart", "!"},   {"gend", "!"},    {"32bit", "d"},
};

// ------------------------------------------------------------ load and clear

int load_into(lua_State* L, PbStateBox* box, const char* data, size_t size) {
  // Converts the loader's 0-based stop offset to the 1-based position that pb.load returns after
  // its boolean.
  size_t offset = 0;
  bool ok = pb_schema_load(box->schema, data, size, &offset);
  lua_pushboolean(L, ok);
  lua_pushinteger(L, static_cast<lua_Integer>(offset) + 1);
  return 2;
}

int lpb_load(lua_State* L) {
  size_t size;
  // data_arg is not optional here, so a nil or missing argument is not treated as empty.
  const char* data = data_arg(L, 1, &size, false);
  // The state is pushed after the data is read. Argument 1 stays on the stack, so data remains
  // valid during the load.
  PbStateBox* box = push_state(L);
  return load_into(L, box, data, size);
}

// Reads a whole file into a malloc'd buffer; null with errno set on failure.
char* read_file(const char* path, size_t* size) {
  // The "e" mode flag, a glibc extension, opens the file close-on-exec.
  FILE* f = fopen(path, "rbe");
  if (f == nullptr) return nullptr;
  char* data = nullptr;
  size_t used = 0, cap = 0;
  for (;;) {
    // Grows whenever fewer than 4096 bytes are free: cap goes 0, 4096, 12288, 28672. The loop ends
    // when fread returns 0. An empty file therefore gives a 4096-byte buffer with size 0, not
    // null.
    if (cap - used < 4096) {
      char* more = static_cast<char*>(realloc(data, cap = cap * 2 + 4096));
      if (more == nullptr) break;
      data = more;
    }
    size_t n = fread(data + used, 1, cap - used, f);
    used += n;
    if (n == 0) break;
  }
  // errno is saved before fclose, which may change it. ENOMEM is reported when no buffer was ever
  // obtained and errno is still 0.
  int failed = ferror(f) || data == nullptr;
  int saved = errno;
  fclose(f);
  if (failed) {
    free(data);
    errno = saved != 0 ? saved : ENOMEM;
    return nullptr;
  }
  *size = used;
  return data;
}

int lpb_loadfile(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  PbStateBox* box = push_state(L);
  size_t size = 0;
  char* data = read_file(path, &size);
  // luaL_fileresult with a status of 0 returns nil, a message naming the path, and errno. No state
  // is loaded in that case.
  if (data == nullptr) return luaL_fileresult(L, 0, path);
  size_t offset = 0;
  bool ok = pb_schema_load(box->schema, data, size, &offset);
  free(data);
  lua_pushboolean(L, ok);
  lua_pushinteger(L, static_cast<lua_Integer>(offset) + 1);
  return 2;
}

int lpb_clear(lua_State* L) {
  // Fixing the top at 2 makes an omitted second argument read as nil and puts the state at 3 and
  // its values at 4.
  lua_settop(L, 2);
  PbStateBox* box = push_state(L);
  bool ok;
  // No name clears every type, a name alone removes that type, and a name plus a field name
  // removes that field. A false result is raised as a memory error.
  if (lua_isnoneornil(L, 1)) {
    ok = pb_schema_clear(box->schema);
  } else {
    size_t len;
    const char* name = luaL_checklstring(L, 1, &len);
    if (lua_isnoneornil(L, 2)) {
      ok = pb_schema_remove_type(box->schema, std::string_view(name, len));
    } else {
      size_t flen;
      const char* field = luaL_checklstring(L, 2, &flen);
      ok = pb_schema_remove_field(box->schema, std::string_view(name, len),
                                  std::string_view(field, flen));
    }
  }
  if (!ok) luaL_error(L, "not enough memory");
  return 0;
}

// ------------------------------------------------------------ encode and decode

int lpb_encode(lua_State* L) {
  // Arguments: type name, value, and an optional pb.Buffer to append to.
  luaL_checkstring(L, 1);
  luaL_checkany(L, 2);
  int target = 0;
  if (!lua_isnoneornil(L, 3)) {
    // Anything other than a pb.Buffer reaches luaL_checkudata, which raises a type error naming
    // the buffer metatable.
    if (pb_testbuffer(L, 3) == nullptr) luaL_checkudata(L, 3, kPbBufferMetatable);
    target = 3;
  }
  // Fixes the layout: state 5, values 6, writer box 7, then the names and defaults tables 8 and 9
  // from make_codec.
  lua_settop(L, 4);
  PbStateBox* box = push_state(L);  // 5, 6
  const PbType* type = check_type(L, box->schema, 1);
  PbWriter* w = take_writer(L);  // 7
  PbCodec c = make_codec(L, box, 6);
  c.writer = w;
  int value = 2;
  // An encode hook registered under the type's full name may replace the value. A nil result keeps
  // argument 2, and whatever is encoded must be a table.
  if (c.options.encode_hooks) {
    lua_rawgeti(L, 6, kSlotEncodeHooks);
    lua_pushlstring(L, type->name.data(), type->name.size());
    if (lua_rawget(L, -2) == LUA_TFUNCTION) {
      lua_pushvalue(L, 2);
      lua_call(L, 1, 1);
      if (!lua_isnil(L, -1)) value = lua_gettop(L);
    }
  }
  luaL_checktype(L, value, LUA_TTABLE);
  pb_encode_message(&c, type, value);
  // The box at 7 goes back to the registry only if push_written does not raise.
  push_written(L, w, 7, target);
  return 1;
}

int lpb_decode(lua_State* L) {
  luaL_checkstring(L, 1);
  size_t size;
  const char* data = data_arg(L, 2, &size, true);
  // A table at 3 is decoded into; 0 tells the decoder to create a new one.
  if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
  lua_settop(L, 3);
  PbStateBox* box = push_state(L);  // 4, 5
  const PbType* type = check_type(L, box->schema, 1);
  PbCodec c = make_codec(L, box, 5);
  pb_decode_message(&c, type, data, size, lua_isnil(L, 3) ? 0 : 3, false);
  // The decoded table is on top of the stack and is the single result.
  return 1;
}

int lpb_pack(lua_State* L) {
  luaL_checkstring(L, 1);
  // The top is recorded without trimming, because every extra argument is a field value. The state
  // is at top+1, its values at top+2 and the box at top+3.
  int top = lua_gettop(L);
  int target = pb_testbuffer(L, 2) != nullptr ? 2 : 0;
  PbStateBox* box = push_state(L);  // top+1, top+2
  const PbType* type = check_type(L, box->schema, 1);
  PbWriter* w = take_writer(L);  // top+3
  PbCodec c = make_codec(L, box, top + 2);
  c.writer = w;
  // With a pb.Buffer as argument 2, the values start at argument 3.
  int arg = target != 0 ? 3 : 2;
  // Values are paired with fields in the type's sorted order and the loop stops at the last
  // argument. pack(t, 1, 2) on a type with three fields encodes only the first two, and arguments
  // beyond the field count are ignored.
  for (const PbField* f : type->sorted) {
    if (arg > top) break;
    c.arg = arg;
    pb_encode_field(&c, type, f, arg++);
  }
  push_written(L, w, top + 3, target);
  return 1;
}

int lpb_unpack(lua_State* L) {
  luaL_checkstring(L, 1);
  size_t size;
  const char* data = data_arg(L, 2, &size, false);
  lua_settop(L, 2);
  PbStateBox* box = push_state(L);  // 3, 4
  const PbType* type = check_type(L, box->schema, 1);
  PbCodec c = make_codec(L, box, 4);
  pb_decode_message(&c, type, data, size, 0, true);
  // The decoded table's index. Every field value that follows is read from it with a raw get.
  int decoded = lua_gettop(L);
  // With defaults off, the nil from the raw get stays as that field's result. Otherwise it is
  // replaced by the field's default.
  bool defaults = pb_default_mode(&c.options, type) != kDefaultsNone;
  int count = static_cast<int>(type->sorted.size());
  // Reserves room for one value per field plus a margin, raising "too many fields" when the stack
  // cannot grow.
  luaL_checkstack(L, count + 8, "too many fields");
  for (const PbField* f : type->sorted) {
    lua_pushlstring(L, f->name.data(), f->name.size());
    if (lua_rawget(L, decoded) == LUA_TNIL && defaults) {
      lua_pop(L, 1);
      pb_push_field_default(&c, type, f);
    }
  }
  return count;
}

// ------------------------------------------------------------ type information

int types_next(lua_State* L) {
  // Generic-for step: argument 2 is the previous type name and argument 1 is ignored. A previous
  // name that is unknown or absent from the order ends the loop.
  lua_settop(L, 2);
  PbStateBox* box = push_state(L);
  const std::vector<const PbType*>& order = box->schema->order;
  size_t next = 0;
  if (!lua_isnoneornil(L, 2)) {
    size_t len;
    const char* name = luaL_checklstring(L, 2, &len);
    const PbType* type = pb_schema_find(box->schema, std::string_view(name, len));
    long at = type != nullptr ? pb_schema_order_index(box->schema, type) : -1;
    next = at < 0 ? order.size() : static_cast<size_t>(at) + 1;
  }
  if (next >= order.size()) return 0;
  // The type's name comes first, so it becomes the control value for the next step.
  return push_type_info(L, order[next]);
}

int lpb_types(lua_State* L) {
  // Returns the iterator with nil as both state and initial control value, so the first step
  // starts at the first type.
  lua_pushcfunction(L, types_next);
  lua_pushnil(L);
  lua_pushnil(L);
  return 3;
}

int lpb_type(lua_State* L) {
  lua_settop(L, 2);
  size_t len;
  const char* name = luaL_checklstring(L, 1, &len);
  PbStateBox* box = push_state(L);
  const PbType* type = pb_schema_find(box->schema, std::string_view(name, len));
  // Returns nothing when the type is unknown.
  return type != nullptr ? push_type_info(L, type) : 0;
}

// Argument 1 is the type name that lpb_fields passes as state, and argument 2 is the previous
// name. Enums yield name and number pairs; messages yield push_field_info's values.
int fields_next(lua_State* L) {
  lua_settop(L, 2);
  size_t len;
  const char* name = luaL_checklstring(L, 1, &len);
  PbStateBox* box = push_state(L);
  const PbType* type = pb_schema_find(box->schema, std::string_view(name, len));
  if (type == nullptr) return 0;
  size_t next = 0;
  bool after = !lua_isnoneornil(L, 2);
  size_t prev_len = 0;
  const char* prev = after ? luaL_checklstring(L, 2, &prev_len) : "";
  std::string_view prev_name(prev, prev_len);
  if (type->is_enum) {
    if (after) {
      long at = pb_enum_index(type, prev_name);
      next = at < 0 ? type->values.size() : static_cast<size_t>(at) + 1;
    }
    if (next >= type->values.size()) return 0;
    const PbEnumValue& v = type->values[next];
    lua_pushlstring(L, v.name.data(), v.name.size());
    lua_pushinteger(L, v.number);
    return 2;
  }
  if (after) {
    const PbField* f = pb_type_field(type, prev_name);
    // The next position is one past the previous field's index within type->fields. An unknown
    // previous name ends the iteration.
    next = f == nullptr ? type->fields.size() : static_cast<size_t>(f - type->fields.data()) + 1;
  }
  if (next >= type->fields.size()) return 0;
  // After settop(2), push_state put the state's value table at 4.
  PbCodec c = make_codec(L, box, 4);
  return push_field_info(L, &c, &type->fields[next]);
}

int lpb_fields(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_pushcfunction(L, fields_next);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

int lpb_field(lua_State* L) {
  lua_settop(L, 2);
  luaL_checkstring(L, 1);
  PbStateBox* box = push_state(L);
  // The name is passed as a C string, so it is matched only up to its first NUL.
  const PbType* type = pb_schema_find(box->schema, lua_tostring(L, 1));
  // Enums have no fields here; pb.enum looks their values up.
  if (type == nullptr || type->is_enum) return 0;
  // Argument 2 selects the field by number or by name, and an unknown field returns nothing.
  const PbField* f = field_arg(L, type, 2);
  if (f == nullptr) return 0;
  PbCodec c = make_codec(L, box, 4);
  return push_field_info(L, &c, f);
}

int lpb_typefmt(lua_State* L) {
  const char* s = luaL_checkstring(L, 1);
  // A single character is read as a format character to turn into a name, and anything longer as a
  // name to turn into a format. typefmt("varint") gives "v", typefmt("v") gives "enum".
  bool is_format = strlen(s) == 1;
  for (const TypeFormat& t : kTypeFormats) {
    if (is_format && strcmp(t.format, s) == 0 && strcmp(t.name, "varint") != 0) {
      lua_pushstring(L, t.name);
      return 1;
    }
    if (!is_format && strcmp(t.name, s) == 0) {
      lua_pushstring(L, t.format);
      return 1;
    }
  }
  // The fallback for anything not in the table: a loaded enum gives "v", a loaded message type
  // gives "message", and everything else gives "!". Single characters are never looked up as
  // types.
  PbStateBox* box = push_state(L);
  const PbType* type = is_format ? nullptr : pb_schema_find(box->schema, s);
  lua_pushstring(L, type == nullptr ? "!" : type->is_enum ? "v" : "message");
  return 1;
}

int lpb_enum(lua_State* L) {
  lua_settop(L, 2);
  luaL_checkstring(L, 1);
  PbStateBox* box = push_state(L);
  const PbType* type = pb_schema_find(box->schema, lua_tostring(L, 1));
  if (type == nullptr || !type->is_enum) return 0;
  // A number maps to its value name, and anything else is checked as a name and mapped to its
  // number. The number is cast to int32_t.
  if (lua_type(L, 2) == LUA_TNUMBER) {
    const PbEnumValue* v = pb_enum_value(type, static_cast<int32_t>(lua_tointeger(L, 2)));
    if (v == nullptr) return 0;
    lua_pushlstring(L, v->name.data(), v->name.size());
    return 1;
  }
  size_t len;
  const char* name = luaL_checklstring(L, 2, &len);
  int32_t number;
  if (!pb_enum_number(type, std::string_view(name, len), &number)) return 0;
  lua_pushinteger(L, number);
  return 1;
}

// ------------------------------------------------------------ defaults and hooks

int lpb_defaults(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  // Setting or getting is decided by the argument count, so defaults(name, nil) clears while
  // defaults(name) reads.
  bool set = lua_gettop(L) >= 2;
  if (set && !lua_isnil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 2);
  PbStateBox* box = push_state(L);  // 3, 4
  // The special names address the state's map and array metatable slots instead of a type's
  // defaults.
  int slot = strcmp(name, "*map") == 0                                  ? kSlotMapMeta
             : strcmp(name, "*arr") == 0 || strcmp(name, "*array") == 0 ? kSlotArrayMeta
                                                                        : 0;
  if (slot != 0) {
    lua_rawgeti(L, 4, slot);  // 5: the old one
    if (set) {
      lua_pushvalue(L, 2);
      lua_rawseti(L, 4, slot);
    } else if (lua_isnil(L, 5)) {
      lua_newtable(L);
      lua_pushvalue(L, -1);
      lua_rawseti(L, 4, slot);
    }
    // Returns the value read at 5 before any replacement, that is, the old metatable.
    return 1;
  }
  const PbType* type = pb_schema_find(box->schema, name);
  if (type == nullptr) luaL_argerror(L, 1, "type not found");
  if (set) {
    // Type defaults are keyed by the PbType's address in the state's defaults table; the old entry
    // is returned.
    lua_rawgeti(L, 4, kSlotDefaults);  // 5
    lua_rawgetp(L, 5, type);           // 6: the old one
    lua_pushvalue(L, 2);
    lua_rawsetp(L, 5, type);
    return 1;
  }
  PbCodec c = make_codec(L, box, 4);
  // The get form lets pb_push_defaults produce the type's defaults table on top.
  pb_push_defaults(&c, type);
  return 1;
}

int get_set_hook(lua_State* L, int slot) {
  const char* name = luaL_checkstring(L, 1);
  // As in lpb_defaults, the argument count decides: hook(name, nil) removes the hook and
  // hook(name) only reads it.
  bool set = lua_gettop(L) >= 2;
  if (set && !lua_isnil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  PbStateBox* box = push_state(L);  // 3, 4
  const PbType* type = pb_schema_find(box->schema, name);
  if (type == nullptr) luaL_argerror(L, 1, "type not found");
  lua_rawgeti(L, 4, slot);                                   // 5
  lua_pushlstring(L, type->name.data(), type->name.size());  // 6
  // The key is copied because lua_rawget pops it, and it is needed again for the store.
  lua_pushvalue(L, 6);
  lua_rawget(L, 5);  // 7: the old hook
  if (set) {
    lua_pushvalue(L, 6);
    lua_pushvalue(L, 2);
    // Stores the new hook under the type's full name. The old hook pushed at 7 is the result.
    lua_rawset(L, 5);
  }
  return 1;
}

int lpb_hook(lua_State* L) { return get_set_hook(L, kSlotHooks); }
int lpb_encode_hook(lua_State* L) { return get_set_hook(L, kSlotEncodeHooks); }

// ------------------------------------------------------------ options and state

int lpb_option(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  // Options live in the engine's registry, not in a state, so a change applies to every state of
  // the engine from the next call on.
  for (const OptionEntry& e : kOptions) {
    if (strcmp(e.name, name) == 0) {
      e.set(get_options(L));
      return 0;
    }
  }
  // An unknown name raises an argument error that quotes it.
  return luaL_argerror(L, 1, lua_pushfstring(L, "invalid option '%s'", name));
}

int lpb_state(lua_State* L) {
  // With no arguments, returns the current state, creating it if needed. Popping removes its value
  // table and leaves the state.
  if (lua_gettop(L) == 0) {
    push_state(L);
    lua_pop(L, 1);
    return 1;
  }
  // Returns the previous current state, which may be nil, and installs argument 1. Installing nil
  // makes the next pb call create a fresh state.
  if (!lua_isnil(L, 1)) luaL_checkudata(L, 1, kPbStateMetatable);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kCurrentKey);
  lua_pushvalue(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kCurrentKey);
  return 1;
}

int state_setdefault(lua_State* L) {
  luaL_checkudata(L, 1, kPbStateMetatable);
  // Trims any extra arguments so the state is on top for lua_rawsetp, which pops it.
  lua_settop(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kCurrentKey);
  return 0;
}

int state_tostring(lua_State* L) {
  // The text shows the userdata's address.
  lua_pushfstring(L, "pb.State: %p", lua_touserdata(L, 1));
  return 1;
}

// ------------------------------------------------------------ bytes helpers

int lpb_tohex(lua_State* L) {
  size_t size;
  const char* data = data_arg(L, 1, &size, false);
  size_t from, to;
  // The range follows byte_range; an empty range gives "".
  if (!byte_range(L, 2, size, &from, &to)) {
    lua_pushliteral(L, "");
    return 1;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  // Bytes are written as uppercase hex pairs separated by single spaces, so the bytes 0x01 0xAB
  // give "01 AB".
  for (size_t i = from; i < to; ++i) {
    unsigned char ch = static_cast<unsigned char>(data[i]);
    if (i != from) luaL_addchar(&b, ' ');
    luaL_addchar(&b, kDigits[ch >> 4]);
    luaL_addchar(&b, kDigits[ch & 15]);
  }
  luaL_pushresult(&b);
  return 1;
}

int lpb_fromhex(lua_State* L) {
  size_t size;
  const char* text = luaL_checklstring(L, 1, &size);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int high = -1;
  for (size_t i = 0; i < size; ++i) {
    int digit = hex_digit(static_cast<unsigned char>(text[i]));
    // Non-hex characters are skipped, so "01 ab" and "01ab" both give two bytes, and a trailing
    // lone digit is dropped.
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      // Joins a digit pair into one byte: 'a' then 'b' gives 10<<4|11 = 171.
      luaL_addchar(&b, static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  luaL_pushresult(&b);
  return 1;
}

int lpb_result(lua_State* L) {
  size_t size;
  const char* data = data_arg(L, 1, &size, false);
  size_t from, to;
  // Copies the selected range of a string, pb.Slice or pb.Buffer out as a plain string.
  if (!byte_range(L, 2, size, &from, &to)) {
    lua_pushliteral(L, "");
  } else {
    lua_pushlstring(L, data + from, to - from);
  }
  return 1;
}

// The module's functions, which module_open turns into the "pb" table.
const luaL_Reg kFunctions[] = {
    {"clear", lpb_clear},       {"load", lpb_load},
    {"loadfile", lpb_loadfile}, {"encode", lpb_encode},
    {"decode", lpb_decode},     {"pack", lpb_pack},
    {"unpack", lpb_unpack},     {"types", lpb_types},
    {"type", lpb_type},         {"fields", lpb_fields},
    {"field", lpb_field},       {"typefmt", lpb_typefmt},
    {"enum", lpb_enum},         {"defaults", lpb_defaults},
    {"hook", lpb_hook},         {"encode_hook", lpb_encode_hook},
    {"option", lpb_option},     {"state", lpb_state},
    {"tohex", lpb_tohex},       {"fromhex", lpb_fromhex},
    {"result", lpb_result},     {nullptr, nullptr},
};

// Methods of pb.State, reached through the metatable's __index.
const luaL_Reg kStateMethods[] = {
    {"setdefault", state_setdefault},
    {nullptr, nullptr},
};

}  // namespace

// ------------------------------------------------------------ entry points

int pb_decode_bytes(lua_State* L, const char* type_name, const char* data, size_t size) {
  // The state is at values-1 and its value table at values. The decoded table ends up above the
  // names and defaults.
  PbStateBox* box = push_state(L);
  int values = lua_gettop(L);
  // The name is matched only up to its first NUL.
  const PbType* type = pb_schema_find(box->schema, type_name);
  if (type == nullptr) luaL_error(L, "type '%s' does not exists", type_name);
  PbCodec c = make_codec(L, box, values);
  pb_decode_message(&c, type, data, size, 0, false);
  // Moves the decoded table into the state's slot and drops everything above it, for a net of one
  // value.
  lua_replace(L, values - 1);
  lua_settop(L, values - 1);
  return 1;
}

int pb_load_bytes(lua_State* L, const char* data, size_t size) {
  PbStateBox* box = push_state(L);
  // Pops the state and its value table before loading. The registry still holds the state, so box
  // stays valid and only the two results remain.
  lua_pop(L, 2);
  return load_into(L, box, data, size);
}

// The number form until module pb is opened in the engine.
PbInt64Mode pb_int64_mode(lua_State* L) {
  const PbOptions* options = get_options(L);
  return options != nullptr ? options->int64_mode : kPbInt64Number;
}

int luaopen_pb(lua_State* L) {
  // luaL_newmetatable returns 0 when the metatable exists, so reopening the module leaves existing
  // metatables as they are.
  if (luaL_newmetatable(L, kPbStateMetatable)) {
    lua_pushcfunction(L, state_gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, state_tostring);
    lua_setfield(L, -2, "__tostring");
    luaL_newlib(L, kStateMethods);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  if (luaL_newmetatable(L, kPbBoxMetatable)) {
    lua_pushcfunction(L, writer_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  // The options are created only once per engine, so reopening keeps the current settings.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kOptionsKey) == LUA_TNIL) {
    void* options = lua_newuserdata(L, sizeof(PbOptions));
    // Placement new gives the userdata memory a default-constructed PbOptions.
    new (options) PbOptions();
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kOptionsKey);
  }
  lua_pop(L, 1);
  return module_open(L, kFunctions);
}
