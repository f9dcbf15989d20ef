// Library module "pb": protocol buffers for the application, with the
// interface of the common Lua protocol-buffers library, on libprotobuf.
// Metatables: "pb.State" (the engine's schema and options, kept in the
// registry; each engine has its own) and "pb.Box" (a message, a buffer and a
// schema reference held by one call; if a Lua error cuts the call short,
// the collector frees them).
#include <limits.h>
#include <string.h>

#include <new>

#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_convert.h"
#include "modules/protobuf/pb_core.h"

namespace {

namespace gp = google::protobuf;

const char kStateKey = 0;  // its address keys the state in the registry

struct PbState {
  PbSchema* schema;
  PbOptions options;
};

struct PbBox {
  PbSchema* schema;
  gp::Message* message;
  std::string* buffer;
};

// ------------------------------------------------------------ state and boxes

PbState* get_state(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kStateKey);
  PbState* state = static_cast<PbState*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return state;
}

int state_gc(lua_State* L) {
  PbState* state = static_cast<PbState*>(luaL_checkudata(L, 1, kPbStateMetatable));
  PbSchema* schema = state->schema;
  state->schema = nullptr;
  pb_schema_release(schema);
  return 0;
}

// Idempotent: the message goes before the schema whose factory made it.
void box_close(PbBox* box) {
  gp::Message* message = box->message;
  std::string* buffer = box->buffer;
  PbSchema* schema = box->schema;
  box->message = nullptr;
  box->buffer = nullptr;
  box->schema = nullptr;
  delete message;
  delete buffer;
  pb_schema_release(schema);
}

int box_gc(lua_State* L) {
  box_close(static_cast<PbBox*>(luaL_checkudata(L, 1, kPbBoxMetatable)));
  return 0;
}

// Pushes a box holding a reference to the engine's current schema, so that
// descriptors stay valid for the whole call.
PbBox* pin_schema(lua_State* L) {
  PbState* state = get_state(L);
  PbBox* box = static_cast<PbBox*>(lua_newuserdata(L, sizeof(PbBox)));
  box->schema = nullptr;
  box->message = nullptr;
  box->buffer = nullptr;
  luaL_setmetatable(L, kPbBoxMetatable);
  box->schema = state->schema;
  pb_schema_retain(box->schema);
  return box;
}

// Gives the box a message of `type` and a buffer; 0, or -1 with `err`.
int box_open(PbBox* box, const gp::Descriptor* type, char* err) {
  box->message = pb_new_message(box->schema, type, err);
  if (box->message == nullptr) return -1;
  box->buffer = new (std::nothrow) std::string;
  if (box->buffer != nullptr) return 0;
  snprintf(err, kPbErrorSize, "not enough memory");
  return -1;
}

// ------------------------------------------------------------ helpers

void push_full_name(lua_State* L, const std::string& full_name) {
  lua_pushfstring(L, ".%s", full_name.c_str());
}

const char* field_label(const gp::FieldDescriptor* f) {
  if (f->is_packed()) return "packed";
  if (f->is_repeated()) return "repeated";
  if (f->is_required()) return "required";
  return "optional";
}

// Pushes name, number, type, default, label and oneof name (or nil) of a
// field; 6 values.
int push_field(lua_State* L, const gp::FieldDescriptor* f, const PbOptions& options) {
  lua_pushlstring(L, f->name().data(), f->name().size());
  lua_pushinteger(L, f->number());
  if (f->message_type() != nullptr) {
    push_full_name(L, f->message_type()->full_name());
  } else if (f->enum_type() != nullptr) {
    push_full_name(L, f->enum_type()->full_name());
  } else {
    lua_pushstring(L, f->type_name());
  }
  if (f->has_default_value()) {
    pb_push_default(L, f, options);
  } else {
    lua_pushnil(L);
  }
  lua_pushstring(L, field_label(f));
  const gp::OneofDescriptor* oneof = f->real_containing_oneof();
  if (oneof != nullptr) {
    lua_pushlstring(L, oneof->name().data(), oneof->name().size());
  } else {
    lua_pushnil(L);
  }
  return 6;
}

// Pushes full name, base name and kind of a type; 3 values, or 0 when unknown.
int push_type(lua_State* L, const PbSchema* schema, const char* name) {
  if (const gp::Descriptor* d = pb_find_message(schema, name)) {
    push_full_name(L, d->full_name());
    lua_pushlstring(L, d->name().data(), d->name().size());
    lua_pushstring(L, d->options().map_entry() ? "map" : "message");
    return 3;
  }
  if (const gp::EnumDescriptor* e = pb_find_enum(schema, name)) {
    push_full_name(L, e->full_name());
    lua_pushlstring(L, e->name().data(), e->name().size());
    lua_pushstring(L, "enum");
    return 3;
  }
  return 0;
}

// Iterator over a flat list of tuples: upvalues list, tuple width, tuple
// count and the next tuple's number.
int tuple_next(lua_State* L) {
  lua_Integer width = lua_tointeger(L, lua_upvalueindex(2));
  lua_Integer count = lua_tointeger(L, lua_upvalueindex(3));
  lua_Integer next = lua_tointeger(L, lua_upvalueindex(4));
  if (next >= count) return 0;
  lua_pushinteger(L, next + 1);
  lua_replace(L, lua_upvalueindex(4));
  for (lua_Integer i = 1; i <= width; ++i) lua_rawgeti(L, lua_upvalueindex(1), next * width + i);
  return static_cast<int>(width);
}

// Takes the list table on the top and pushes its iterator.
void push_tuple_iterator(lua_State* L, int width, int count) {
  lua_pushinteger(L, width);
  lua_pushinteger(L, count);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, tuple_next, 4);
}

// ------------------------------------------------------------ Lua functions

// Replaces the engine's schema with `next`, or reports why there is none.
int finish_load(lua_State* L, PbSchema* next, const char* err) {
  if (next == nullptr) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, err);
    return 2;
  }
  PbState* state = get_state(L);
  pb_schema_release(state->schema);
  state->schema = next;
  lua_pushboolean(L, 1);
  return 1;
}

int lpb_load(lua_State* L) {
  size_t size = 0;
  const char* data = luaL_checklstring(L, 1, &size);
  char err[kPbErrorSize];
  return finish_load(L, pb_schema_load(get_state(L)->schema, data, size, err), err);
}

int lpb_loadfile(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  char err[kPbErrorSize];
  return finish_load(L, pb_schema_load_file(get_state(L)->schema, path, err), err);
}

int lpb_encode(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  PbBox* box = pin_schema(L);
  char err[kPbErrorSize];
  const gp::Descriptor* type = pb_find_message(box->schema, name);
  if (type == nullptr) {
    box_close(box);
    return luaL_argerror(L, 1, lua_pushfstring(L, "type '%s' does not exist", name));
  }
  int status = box_open(box, type, err);
  if (status == 0) status = pb_fill_message(L, 2, box->message, err);
  if (status == 0) status = pb_serialize(*box->message, box->buffer, err);
  if (status != 0) {
    box_close(box);
    return luaL_error(L, "%s", err);
  }
  lua_pushlstring(L, box->buffer->data(), box->buffer->size());
  box_close(box);
  return 1;
}

int lpb_decode(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  size_t size = 0;
  const char* data = luaL_checklstring(L, 2, &size);
  bool into = !lua_isnoneornil(L, 3);
  if (into) luaL_checktype(L, 3, LUA_TTABLE);
  PbBox* box = pin_schema(L);
  char err[kPbErrorSize];
  const gp::Descriptor* type = pb_find_message(box->schema, name);
  if (type == nullptr) {
    box_close(box);
    return luaL_argerror(L, 1, lua_pushfstring(L, "type '%s' does not exist", name));
  }
  int status = box_open(box, type, err);
  if (status == 0) status = pb_parse(box->message, data, size, err);
  if (status == 0) {
    if (into) {
      lua_pushvalue(L, 3);
    } else {
      lua_createtable(L, 0, 4);
    }
    status = pb_push_message(L, -1, *box->message, get_state(L)->options, box->buffer, err);
  }
  box_close(box);
  if (status != 0) {
    lua_pushnil(L);
    lua_pushstring(L, err);
    return 2;
  }
  return 1;
}

int lpb_clear(lua_State* L) {
  PbState* state = get_state(L);
  if (lua_isnoneornil(L, 1)) {
    PbSchema* empty = pb_schema_new();
    if (empty == nullptr) return luaL_error(L, "not enough memory");
    pb_schema_release(state->schema);
    state->schema = empty;
    return 0;
  }
  pb_schema_hide(state->schema, luaL_checkstring(L, 1));  // an unknown name clears nothing
  return 0;
}

int lpb_type(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  PbBox* box = pin_schema(L);
  int count = push_type(L, box->schema, name);
  box_close(box);
  return count;
}

int lpb_types(lua_State* L) {
  PbBox* box = pin_schema(L);
  const std::vector<std::string>& names = box->schema->type_names;
  lua_createtable(L, static_cast<int>(names.size() * 3), 0);
  int list = lua_gettop(L);
  int count = 0;
  for (const std::string& name : names) {
    int pushed = push_type(L, box->schema, name.c_str());  // 0 once cleared
    for (int i = pushed; i > 0; --i) lua_rawseti(L, list, count * 3 + i);
    if (pushed != 0) ++count;
  }
  box_close(box);
  push_tuple_iterator(L, 3, count);
  return 1;
}

int lpb_field(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  PbBox* box = pin_schema(L);
  const gp::Descriptor* type = pb_find_message(box->schema, name);
  const gp::FieldDescriptor* field = nullptr;
  if (type != nullptr && lua_type(L, 2) == LUA_TNUMBER) {
    lua_Integer number = lua_tointeger(L, 2);
    if (number > 0 && number <= INT_MAX) field = type->FindFieldByNumber(static_cast<int>(number));
  } else if (type != nullptr && lua_type(L, 2) == LUA_TSTRING) {
    field = pb_find_field(type, lua_tostring(L, 2));
  }
  int count = field != nullptr ? push_field(L, field, get_state(L)->options) : 0;
  box_close(box);
  return count;
}

int lpb_fields(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  PbBox* box = pin_schema(L);
  const gp::Descriptor* type = pb_find_message(box->schema, name);
  int count = type != nullptr ? type->field_count() : 0;
  lua_createtable(L, count * 6, 0);
  int list = lua_gettop(L);
  const PbOptions& options = get_state(L)->options;
  for (int f = 0; f < count; ++f) {
    for (int i = push_field(L, type->field(f), options); i > 0; --i) {
      lua_rawseti(L, list, f * 6 + i);
    }
  }
  box_close(box);
  push_tuple_iterator(L, 6, count);
  return 1;
}

int lpb_enum(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  PbBox* box = pin_schema(L);
  const gp::EnumDescriptor* type = pb_find_enum(box->schema, name);
  const gp::EnumValueDescriptor* value = nullptr;
  bool by_number = lua_type(L, 2) == LUA_TNUMBER;
  if (type != nullptr && by_number) {
    int is_integer = 0;
    lua_Integer number = lua_tointegerx(L, 2, &is_integer);
    if (is_integer && number >= INT_MIN && number <= INT_MAX)
      value = type->FindValueByNumber(static_cast<int>(number));
  } else if (type != nullptr && lua_type(L, 2) == LUA_TSTRING) {
    value = pb_find_enum_value(type, lua_tostring(L, 2));
  }
  int count = 0;
  if (value != nullptr && by_number) {
    lua_pushlstring(L, value->name().data(), value->name().size());
    count = 1;
  } else if (value != nullptr) {
    lua_pushinteger(L, value->number());
    count = 1;
  }
  box_close(box);
  return count;
}

int lpb_defaults(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  PbBox* box = pin_schema(L);
  const gp::Descriptor* type = pb_find_message(box->schema, name);
  if (type == nullptr) {
    box_close(box);
    return 0;
  }
  const PbOptions& options = get_state(L)->options;
  lua_createtable(L, 0, type->field_count());
  for (int i = 0; i < type->field_count(); ++i) {
    const gp::FieldDescriptor* f = type->field(i);
    // The values a decoded table gets for absent fields (use_default_values).
    if (f->is_repeated() || f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE ||
        f->containing_oneof() != nullptr) {
      continue;
    }
    lua_pushlstring(L, f->name().data(), f->name().size());
    pb_push_default(L, f, options);
    lua_rawset(L, -3);
  }
  box_close(box);
  return 1;
}

int lpb_option(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  PbOptions* options = &get_state(L)->options;
  if (strcmp(name, "enum_as_name") == 0) {
    options->enum_as_value = false;
  } else if (strcmp(name, "enum_as_value") == 0) {
    options->enum_as_value = true;
  } else if (strcmp(name, "int64_as_number") == 0) {
    options->int64_as_string = false;
  } else if (strcmp(name, "int64_as_string") == 0) {
    options->int64_as_string = true;
  } else if (strcmp(name, "auto_default_values") == 0) {
    options->defaults = kPbDefaultsAuto;
  } else if (strcmp(name, "use_default_values") == 0) {
    options->defaults = kPbDefaultsUse;
  } else if (strcmp(name, "no_default_values") == 0) {
    options->defaults = kPbDefaultsNone;
  } else {
    return luaL_argerror(L, 1, lua_pushfstring(L, "invalid option '%s'", name));
  }
  return 0;
}

// Creates the engine's state once; a second opener call finds it.
void open_state(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kStateKey);
  bool exists = lua_type(L, -1) == LUA_TUSERDATA;
  lua_pop(L, 1);
  if (exists) return;
  if (luaL_newmetatable(L, kPbBoxMetatable)) {
    lua_pushcfunction(L, box_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_pop(L, 1);
  PbState* state = static_cast<PbState*>(lua_newuserdata(L, sizeof(PbState)));
  state->schema = nullptr;
  state->options = PbOptions();
  if (luaL_newmetatable(L, kPbStateMetatable)) {
    lua_pushcfunction(L, state_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  state->schema = pb_schema_new();
  if (state->schema == nullptr) luaL_error(L, "pb: not enough memory");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kStateKey);
}

}  // namespace

int luaopen_pb(lua_State* L) {
  static const bool log_handler_installed = pb_install_log_handler();
  (void)log_handler_installed;
  static const luaL_Reg functions[] = {
      {"load", lpb_load},     {"loadfile", lpb_loadfile}, {"encode", lpb_encode},
      {"decode", lpb_decode}, {"clear", lpb_clear},       {"type", lpb_type},
      {"types", lpb_types},   {"field", lpb_field},       {"fields", lpb_fields},
      {"enum", lpb_enum},     {"defaults", lpb_defaults}, {"option", lpb_option},
      {nullptr, nullptr}};
  open_state(L);
  return module_open(L, functions);
}
