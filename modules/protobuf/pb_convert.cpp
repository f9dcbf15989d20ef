// Lua tables to dynamic messages and back, through libprotobuf's reflection.
#include "modules/protobuf/pb_convert.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <exception>

#include "modules/protobuf/pb_core.h"

namespace {

namespace gp = google::protobuf;
using gp::FieldDescriptor;

// libprotobuf's own limit when parsing; it also stops a table that contains
// itself from recursing without end.
constexpr int kMaxDepth = 100;

int fail(char* err, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into the caller's error buffer, truncated to kPbErrorSize bytes. It returns -1 so each
// failing path can end with `return fail(...)`. The attribute has the variadic arguments checked
// against the format as for printf.
int fail(char* err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(err, kPbErrorSize, format, args);
  va_end(args);
  return -1;
}

// ---------------------------------------------------------------- encoding

struct Encoder {
  lua_State* L;
  // Error buffer of kPbErrorSize bytes, written by fail; encoding stops at the first message
  // written there.
  char* err;
};

int type_error(Encoder* e, int index, const FieldDescriptor* named, const char* expected) {
  // Reports the field's full name and the Lua type found. For map entries `named` is the map
  // field, so the message names it rather than the entry's key or value field.
  return fail(e->err, "%s expected for field '%s', got %s", expected, named->full_name().c_str(),
              luaL_typename(e->L, index));
}

// "[#][-]digits" or "[#][-]0xhexdigits": what int64_as_string decodes to,
// and the way to write 64-bit values that Lua numbers cannot carry.
bool parse_integer_text(const char* s, size_t length, bool* negative, uint64_t* magnitude) {
  const char* end = s + length;
  if (s < end && *s == '#') ++s;
  *negative = s < end && *s == '-';
  if (*negative) ++s;
  unsigned base = 10;
  // The hex prefix counts only when at least one character follows it. A bare "0x" is read as
  // decimal and then fails at the 'x'.
  if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  // No digits left (as in "#" or "-#") is refused.
  if (s == end) return false;
  uint64_t value = 0;
  for (; s < end; ++s) {
    unsigned digit;
    if (*s >= '0' && *s <= '9') {
      digit = static_cast<unsigned>(*s - '0');
    } else if (base == 16 && ((*s | 0x20) >= 'a' && (*s | 0x20) <= 'f')) {
      digit = static_cast<unsigned>((*s | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    // Rejects any digit that would carry value * base + digit past UINT64_MAX. For
    // "18446744073709551616", at the last digit value is 1844674407370955161 and (UINT64_MAX - 6)
    // / 10 is 1844674407370955160, so it fails. With a final 5 the bound is 1844674407370955161
    // and the text is accepted.
    if (value > (UINT64_MAX - digit) / base) return false;
    value = value * base + digit;
  }
  *magnitude = value;
  return true;
}

bool read_integer(lua_State* L, int index, bool* negative, uint64_t* magnitude) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    int is_integer = 0;
    // Floats count only when lua_tointegerx converts them exactly: 3.0 passes, 2.5 is refused with
    // a type error.
    lua_Integer value = lua_tointegerx(L, index, &is_integer);
    if (!is_integer) return false;
    *negative = value < 0;
    *magnitude = *negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return true;
  }
  if (lua_type(L, index) != LUA_TSTRING) return false;
  size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  // Strings are not coerced the Lua way: only parse_integer_text's forms are read, so " 12" or
  // "1e3" is refused.
  return parse_integer_text(text, length, negative, magnitude);
}

// Reads an integer in [low, high] into *bits (two's complement). uint64
// fields take any 64-bit value: negative Lua integers stand for the values
// above 2^63 - 1, as decoding gives them.
int read_int(Encoder* e, int index, const FieldDescriptor* named, int64_t low, uint64_t high,
             uint64_t* bits) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!read_integer(e->L, index, &negative, &magnitude)) {
    return type_error(e, index, named, "integer");
  }
  // For uint64 fields the range check is skipped: -1 becomes 0xFFFFFFFFFFFFFFFF, matching how
  // decoding returns values above INT64_MAX.
  bool any64 = low == 0 && high == UINT64_MAX;
  // |low| computed without overflowing on INT64_MIN: -(INT64_MIN + 1) is 2^63 - 1, plus 1 gives
  // 2^63. For low 0 it wraps to 0, so unsigned fields accept no negative magnitude except zero.
  uint64_t lowest = static_cast<uint64_t>(-(low + 1)) + 1;  // |low|
  if (!any64 && (negative ? magnitude > lowest : magnitude > high)) {
    return fail(e->err, "integer out of range for field '%s'", named->full_name().c_str());
  }
  *bits = negative ? 0 - magnitude : magnitude;
  return 0;
}

int read_number(Encoder* e, int index, const FieldDescriptor* named, double* value) {
  int is_number = 0;
  *value = lua_tonumberx(e->L, index, &is_number);
  return is_number ? 0 : type_error(e, index, named, "number");
}

int fill(Encoder* e, int index, gp::Message* message, int depth);

int read_enum(Encoder* e, int index, const FieldDescriptor* field, const FieldDescriptor* named,
              int32_t* number) {
  // Strings are looked up by value name in the field's enum type. Any other value is read as an
  // int32, without checking it against the enum's declared numbers.
  if (lua_type(e->L, index) == LUA_TSTRING) {
    const char* name = lua_tostring(e->L, index);
    const gp::EnumValueDescriptor* value = field->enum_type()->FindValueByName(name);
    if (value == nullptr) {
      return fail(e->err, "unknown enum value '%s' for field '%s'", name,
                  named->full_name().c_str());
    }
    *number = value->number();
    return 0;
  }
  uint64_t bits = 0;
  if (read_int(e, index, named, INT32_MIN, INT32_MAX, &bits) != 0) return -1;
  *number = static_cast<int32_t>(bits);
  return 0;
}

// Sets (or, with `add`, appends) one value of `field` from the Lua value at
// `index`; `named` is the field errors name (the map field for its entries).
int set_value(Encoder* e, int index, gp::Message* message, const FieldDescriptor* field,
              const FieldDescriptor* named, bool add, int depth) {
  lua_State* L = e->L;
  const gp::Reflection* r = message->GetReflection();
  uint64_t bits = 0;
  double number = 0;
  // Each case reads and validates before touching the message, so a refused value leaves the field
  // as it was. `add` picks Add (append to a repeated field) over Set.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      if (read_int(e, index, named, INT32_MIN, INT32_MAX, &bits) != 0) return -1;
      add ? r->AddInt32(message, field, static_cast<int32_t>(bits))
          : r->SetInt32(message, field, static_cast<int32_t>(bits));
      return 0;
    case FieldDescriptor::CPPTYPE_INT64:
      if (read_int(e, index, named, INT64_MIN, INT64_MAX, &bits) != 0) return -1;
      add ? r->AddInt64(message, field, static_cast<int64_t>(bits))
          : r->SetInt64(message, field, static_cast<int64_t>(bits));
      return 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      if (read_int(e, index, named, 0, UINT32_MAX, &bits) != 0) return -1;
      add ? r->AddUInt32(message, field, static_cast<uint32_t>(bits))
          : r->SetUInt32(message, field, static_cast<uint32_t>(bits));
      return 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      if (read_int(e, index, named, 0, UINT64_MAX, &bits) != 0) return -1;
      add ? r->AddUInt64(message, field, bits) : r->SetUInt64(message, field, bits);
      return 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (read_number(e, index, named, &number) != 0) return -1;
      add ? r->AddDouble(message, field, number) : r->SetDouble(message, field, number);
      return 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (read_number(e, index, named, &number) != 0) return -1;
      add ? r->AddFloat(message, field, static_cast<float>(number))
          : r->SetFloat(message, field, static_cast<float>(number));
      return 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      // Only real booleans pass: nil, 0 or a string is a type error rather than truthiness.
      if (lua_type(L, index) != LUA_TBOOLEAN) return type_error(e, index, named, "boolean");
      add ? r->AddBool(message, field, lua_toboolean(L, index) != 0)
          : r->SetBool(message, field, lua_toboolean(L, index) != 0);
      return 0;
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t value = 0;
      if (read_enum(e, index, field, named, &value) != 0) return -1;
      add ? r->AddEnumValue(message, field, value) : r->SetEnumValue(message, field, value);
      return 0;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      int type = lua_type(L, index);
      // Numbers are accepted as text: lua_tolstring converts the number in that stack slot into a
      // string. This is why fill_map converts a copy of the key.
      if (type != LUA_TSTRING && type != LUA_TNUMBER) return type_error(e, index, named, "string");
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);  // our own copy of the value
      add ? r->AddString(message, field, std::string(text, length))
          : r->SetString(message, field, std::string(text, length));
      return 0;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (lua_type(L, index) != LUA_TTABLE) return type_error(e, index, named, "table");
      // A singular field reuses the existing sub-message, so the table's fields are merged into
      // it. depth + 1 feeds fill's nesting limit.
      gp::Message* sub = add ? r->AddMessage(message, field) : r->MutableMessage(message, field);
      return fill(e, index, sub, depth + 1);
    }
  }
  // Reached only for a cpp_type the switch does not list.
  return fail(e->err, "field '%s' has an unsupported type", named->full_name().c_str());
}

int fill_repeated(Encoder* e, int index, gp::Message* message, const FieldDescriptor* field,
                  int depth) {
  lua_State* L = e->L;
  if (lua_type(L, index) != LUA_TTABLE) return type_error(e, index, field, "table");
  // Reads raw indices 1..rawlen, so __index and __len are ignored. Elements are appended in order;
  // on a failure, the ones already added stay in the message.
  size_t count = lua_rawlen(L, index);
  for (size_t i = 1; i <= count; ++i) {
    lua_rawgeti(L, index, static_cast<lua_Integer>(i));
    int status = set_value(e, lua_gettop(L), message, field, field, true, depth);
    // Popped before the status check so the stack is balanced on both paths.
    lua_pop(L, 1);
    if (status != 0) return status;
  }
  return 0;
}

int fill_map(Encoder* e, int index, gp::Message* message, const FieldDescriptor* field, int depth) {
  lua_State* L = e->L;
  if (lua_type(L, index) != LUA_TTABLE) return type_error(e, index, field, "table");
  const FieldDescriptor* key_field = field->message_type()->map_key();
  const FieldDescriptor* value_field = field->message_type()->map_value();
  const gp::Reflection* r = message->GetReflection();
  // Every key/value pair becomes a new entry message, in lua_next's order.
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    int value = lua_gettop(L);
    // The entry is added before its key and value are read, so a failing pair leaves that entry in
    // the message with whatever was set.
    gp::Message* entry = r->AddMessage(message, field);
    // Converted on a copy: lua_next needs the key unchanged.
    lua_pushvalue(L, value - 1);
    int status = set_value(e, value + 1, entry, key_field, field, false, depth);
    if (status == 0) status = set_value(e, value, entry, value_field, field, false, depth);
    // Drops the value and the key copy but keeps the original key on top, which the next lua_next
    // needs.
    lua_settop(L, value - 1);
    if (status != 0) return status;
  }
  return 0;
}

int fill(Encoder* e, int index, gp::Message* message, int depth) {
  lua_State* L = e->L;
  const gp::Descriptor* type = message->GetDescriptor();
  // pb_fill_message starts depth at 1, so messages up to kMaxDepth levels deep are filled. A
  // self-referencing table fails here instead of recursing without end.
  if (depth > kMaxDepth) {
    return fail(e->err, "tables nested deeper than %d levels at '%s'", kMaxDepth,
                type->full_name().c_str());
  }
  luaL_checkstack(L, 8, "pb.encode");
  // Walks the descriptor's fields rather than the table's keys: keys that name no field are
  // ignored. Each field is fetched raw by its name.
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    int top = lua_gettop(L);
    lua_pushlstring(L, field->name().data(), field->name().size());
    lua_rawget(L, index);
    int status = 0;
    if (!lua_isnil(L, -1)) {
      if (field->is_map()) {
        // top + 1 is the slot rawget just filled with the field's value.
        status = fill_map(e, top + 1, message, field, depth);
      } else if (field->is_repeated()) {
        status = fill_repeated(e, top + 1, message, field, depth);
      } else {
        status = set_value(e, top + 1, message, field, field, false, depth);
      }
    }
    // Restores the stack to its height before this field, whatever the branch pushed.
    lua_settop(L, top);
    if (status != 0) return status;
  }
  return 0;
}

// ---------------------------------------------------------------- decoding

struct Decoder {
  lua_State* L;
  const PbOptions* options;
  // String that reflection may use to hold a string value it returns by reference. It is reused
  // across fields, because each string is copied into Lua at once.
  std::string* scratch;
};

// With int64_as_string, values out of the kept range are pushed as "#" text, which
// parse_integer_text reads back: uint64 2^63 becomes "#9223372036854775808", while int64 -5 stays
// the integer -5. Without the option the bits are reinterpreted, so uint64 2^64 - 1 comes out as
// -1.
void push_int64(lua_State* L, const PbOptions& options, uint64_t bits, bool is_unsigned) {
  lua_Integer value = static_cast<lua_Integer>(bits);
  if (options.int64_as_string) {
    bool fits = is_unsigned ? bits <= UINT32_MAX : (value >= INT32_MIN && value <= UINT32_MAX);
    if (!fits) {
      char text[32];
      if (is_unsigned) {
        snprintf(text, sizeof text, "#%" PRIu64, bits);
      } else {
        snprintf(text, sizeof text, "#%" PRId64, static_cast<int64_t>(bits));
      }
      lua_pushstring(L, text);
      return;
    }
  }
  lua_pushinteger(L, value);
}

void push_enum(lua_State* L, const PbOptions& options, const gp::EnumDescriptor* type, int number) {
  // Known numbers become their value name unless enum_as_value is set.
  if (!options.enum_as_value) {
    const gp::EnumValueDescriptor* value = type->FindValueByNumber(number);
    if (value != nullptr) {
      lua_pushlstring(L, value->name().data(), value->name().size());
      return;
    }
  }
  lua_pushinteger(L, number);  // unknown numbers stay numbers
}

void push_message(Decoder* d, int index, const gp::Message& message);

// Pushes the singular value of `field` (i < 0) or element i of a repeated one.
void push_value(Decoder* d, const gp::Message& m, const FieldDescriptor* f, int i) {
  lua_State* L = d->L;
  const gp::Reflection* r = m.GetReflection();
  // A negative `i` selects the singular accessors; otherwise `i` is a 0-based index into the
  // repeated field.
  bool one = i < 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      lua_pushinteger(L, one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, i));
      return;
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, i);
      push_int64(L, *d->options, static_cast<uint64_t>(v), false);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT32:
      lua_pushinteger(L, one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, i));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      push_int64(L, *d->options, one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, i), true);
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      lua_pushnumber(L, one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, i));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      lua_pushnumber(L, one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, i));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      lua_pushboolean(L, one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, i));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      push_enum(L, *d->options, f->enum_type(),
                one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, i));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into scratch; lua_pushlstring copies it before scratch is
      // reused.
      const std::string& s = one ? r->GetStringReference(m, f, d->scratch)
                                 : r->GetRepeatedStringReference(m, f, i, d->scratch);
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const gp::Message& sub = one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, i);
      // A nested message becomes a fresh table filled by push_message, which recurses for deeper
      // messages.
      lua_createtable(L, 0, 4);
      push_message(d, lua_gettop(L), sub);
      return;
    }
  }
  lua_pushnil(L);
}

void push_repeated(Decoder* d, const gp::Message& m, const FieldDescriptor* f, int count) {
  lua_State* L = d->L;
  // Map fields become a table keyed by each entry's key. Entries are rawset in order, so a later
  // entry with a repeated key overwrites an earlier one.
  if (f->is_map()) {
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    lua_createtable(L, 0, count);
    for (int i = 0; i < count; ++i) {
      const gp::Message& entry = m.GetReflection()->GetRepeatedMessage(m, f, i);
      push_value(d, entry, key_field, -1);
      push_value(d, entry, value_field, -1);
      lua_rawset(L, -3);
    }
    return;
  }
  // Other repeated fields become a 1-based array with the elements in field order.
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; ++i) {
    push_value(d, m, f, i);
    lua_rawseti(L, -2, i + 1);
  }
}

void push_message(Decoder* d, int index, const gp::Message& message) {
  lua_State* L = d->L;
  luaL_checkstack(L, 8, "pb.decode");
  const gp::Descriptor* type = message.GetDescriptor();
  const gp::Reflection* r = message.GetReflection();
  int mode = d->options->defaults;
  // Defaults for unset fields apply with kPbDefaultsUse always, and with kPbDefaultsAuto only when
  // the type's file is proto3.
  bool defaults =
      mode == kPbDefaultsUse ||
      (mode == kPbDefaultsAuto && type->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3);
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    if (f->is_repeated()) {
      int count = r->FieldSize(message, f);
      // Empty repeated and map fields are left out of the table entirely.
      if (count == 0) continue;
      lua_pushlstring(L, f->name().data(), f->name().size());
      push_repeated(d, message, f, count);
      lua_rawset(L, index);
    } else if (r->HasField(message, f) ||
               (defaults && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
                f->containing_oneof() == nullptr)) {
      // Unset fields with presence (oneof members, proto3 optional) stay absent.
      lua_pushlstring(L, f->name().data(), f->name().size());
      push_value(d, message, f, -1);
      lua_rawset(L, index);
    }
  }
}

}  // namespace

int pb_fill_message(lua_State* L, int index, gp::Message* message, char* err) {
  Encoder e{L, err};
  // Made absolute because fill pushes while using it. Returns 0 on success, or -1 with err filled.
  // C++ exceptions from reflection or string building are turned into that error, so none unwinds
  // through Lua's C frames.
  index = lua_absindex(L, index);
  try {
    return fill(&e, index, message, 1);
  } catch (const std::exception& ex) {
    return fail(err, "cannot encode: %s", ex.what());
  } catch (...) {
    return fail(err, "cannot encode");
  }
}

int pb_push_message(lua_State* L, int index, const gp::Message& message, const PbOptions& options,
                    std::string* scratch, char* err) {
  Decoder d{L, &options, scratch};
  // Same contract as pb_fill_message: 0 on success, otherwise -1 with err filled from any
  // exception.
  index = lua_absindex(L, index);
  try {
    push_message(&d, index, message);
    return 0;
  } catch (const std::exception& ex) {
    return fail(err, "cannot decode: %s", ex.what());
  } catch (...) {
    return fail(err, "cannot decode");
  }
}

void pb_push_default(lua_State* L, const FieldDescriptor* f, const PbOptions& options) {
  // The field's declared default from its descriptor, shaped as decoding would give it. 64-bit
  // values follow int64_as_string, and enums give a name or a number per enum_as_value. Message
  // fields give nil.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      lua_pushinteger(L, f->default_value_int32());
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      push_int64(L, options, static_cast<uint64_t>(f->default_value_int64()), false);
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      lua_pushinteger(L, f->default_value_uint32());
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      push_int64(L, options, f->default_value_uint64(), true);
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      lua_pushnumber(L, f->default_value_double());
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      lua_pushnumber(L, f->default_value_float());
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      lua_pushboolean(L, f->default_value_bool());
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      push_enum(L, options, f->enum_type(), f->default_value_enum()->number());
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      lua_pushlstring(L, f->default_value_string().data(), f->default_value_string().size());
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  lua_pushnil(L);
}
