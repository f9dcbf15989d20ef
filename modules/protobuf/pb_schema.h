// Protocol-buffer schemas of one pb state: message and enum types read from
// serialized FileDescriptorSet bytes with our own wire reader, merged by full
// name across loads. No Lua here; nothing raises (allocation failure turns
// into a failed load).
//
// Leniency where applications rely on it: a type referenced before it is
// loaded is a placeholder (an empty message) until its definition arrives;
// references are resolved by name when used, so a cleared type simply stops
// resolving; unparsable or "nil" defaults are ignored; proto3 enums need not
// start at 0; packed on a map or a message field is ignored.
//
// Published types never change: a load or clear that touches a type builds a
// new one and keeps the old one until the schema goes, so an encode or
// decode in progress (a hook may load or clear) never sees a type change
// under it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// FieldDescriptorProto.Type values; 0 for a field whose type is not known.
enum PbFieldType : uint8_t {
  kPbTypeUnknown = 0,
  kPbDouble = 1,
  kPbFloat = 2,
  kPbInt64 = 3,
  kPbUint64 = 4,
  kPbInt32 = 5,
  kPbFixed64 = 6,
  kPbFixed32 = 7,
  kPbBool = 8,
  kPbString = 9,
  kPbGroup = 10,
  kPbMessage = 11,
  kPbBytes = 12,
  kPbUint32 = 13,
  kPbEnum = 14,
  kPbSfixed32 = 15,
  kPbSfixed64 = 16,
  kPbSint32 = 17,
  kPbSint64 = 18,
};

enum PbLabel : uint8_t { kPbOptional = 1, kPbRequired = 2, kPbRepeated = 3 };

struct PbType;
struct PbSchema;

struct PbField {
  std::string name;
  std::string type_name;      // ".pkg.Type" for messages and enums, else ""
  std::string default_value;  // as the descriptor gives it
  std::string oneof_name;     // "" when not in a (real) oneof
  int32_t number = 0;
  uint8_t type = kPbTypeUnknown;  // PbFieldType, message/enum may be 0 with a type_name
  uint8_t label = kPbOptional;
  bool packed = false;       // repeated scalars written packed
  bool has_default = false;  // default_value usable
  bool proto3_optional = false;
  int32_t oneof_index = -1;  // index in the type's oneofs, -1 when none
  // Resolution cache: the type named by type_name as of `cached_generation`.
  mutable const PbType* cached = nullptr;
  mutable uint64_t cached_generation = 0;
};

struct PbEnumValue {
  std::string name;
  int32_t number;
};

struct PbType {
  std::string name;     // full name with the leading "."
  size_t basename = 0;  // offset of the last component in `name`
  bool is_enum = false;
  bool is_map = false;  // a map entry type
  bool is_proto3 = false;
  bool defined = false;                // false for a placeholder made by a reference
  mutable size_t order_index = 0;      // position in PbSchema::order while there
  std::vector<PbField> fields;         // declaration order
  std::vector<const PbField*> sorted;  // by field number
  std::vector<const PbField*> direct;  // by number, for small numbers
  std::unordered_map<std::string_view, const PbField*> by_name;
  std::vector<std::string> oneofs;
  std::vector<PbEnumValue> values;                                  // declaration order
  std::unordered_map<std::string_view, size_t> value_by_name;       // index in values
  std::unordered_map<int32_t, const PbEnumValue*> value_by_number;  // last name wins
};

struct PbSchema {
  uint64_t generation = 1;  // changes with every load and clear
  // Placeholders too; keys view the types' own names (types outlive them).
  std::unordered_map<std::string_view, const PbType*> types;
  std::vector<const PbType*> order;  // defined types, in load order
  std::vector<PbType*> owned;        // every type ever made
};

// A new empty schema, or null when memory is short.
PbSchema* pb_schema_new() noexcept;
void pb_schema_free(PbSchema* schema) noexcept;

// Merges the serialized FileDescriptorSet into `schema`. Returns true, or
// false with nothing changed when the bytes are malformed or a field or
// value has no name (or memory is short). `*offset` is the 0-based position
// reached: the end on success, the start of the value that failed.
bool pb_schema_load(PbSchema* schema, const char* data, size_t size, size_t* offset) noexcept;

// A defined (non-placeholder) type by name, leading "." optional; null when
// none. pb_schema_lookup also finds placeholders.
const PbType* pb_schema_find(const PbSchema* schema, std::string_view name) noexcept;
const PbType* pb_schema_lookup(const PbSchema* schema, std::string_view name) noexcept;

// The type a message or enum field refers to, null when not loaded.
inline const PbType* pb_field_type(const PbSchema* schema, const PbField* field) noexcept {
  if (field->cached_generation == schema->generation) return field->cached;
  const PbType* type =
      field->type_name.empty() ? nullptr : pb_schema_lookup(schema, field->type_name);
  field->cached = type;
  field->cached_generation = schema->generation;
  return type;
}

// Field of a message type by name or number; null when none.
inline const PbField* pb_type_field(const PbType* type, std::string_view name) noexcept {
  auto it = type->by_name.find(name);
  return it == type->by_name.end() ? nullptr : it->second;
}
const PbField* pb_type_field_number(const PbType* type, uint32_t number) noexcept;

// Position of the value named `name` in type->values, or -1.
long pb_enum_index(const PbType* type, std::string_view name) noexcept;
// Position of a defined type in schema->order, or -1.
long pb_schema_order_index(const PbSchema* schema, const PbType* type) noexcept;

// Enum value by name (true and *number) or by number (the name, or null).
bool pb_enum_number(const PbType* type, std::string_view name, int32_t* number) noexcept;
const PbEnumValue* pb_enum_value(const PbType* type, int32_t number) noexcept;

// Removes every type (pb.clear()), one type, or one field of a type.
// Unknown names are ignored. The clear variants return false only when
// memory is short.
bool pb_schema_clear(PbSchema* schema) noexcept;
bool pb_schema_remove_type(PbSchema* schema, std::string_view name) noexcept;
bool pb_schema_remove_field(PbSchema* schema, std::string_view type,
                            std::string_view field) noexcept;

// The kind of a field once its referenced type is known: kPbMessage or
// kPbEnum for a field whose type is 0 with a type name.
uint8_t pb_field_kind(const PbSchema* schema, const PbField* field) noexcept;

// Names for messages: "int32", ..., "<unknown>" for 0 or out of range.
const char* pb_type_name(uint32_t type) noexcept;
// "varint", "64bit", "bytes", "gstart", "gend", "32bit", else "<unknown>".
const char* pb_wire_name(uint32_t wire_type) noexcept;
// The wire type a value of `type` travels as; -1 for kPbTypeUnknown.
int pb_type_wire(uint32_t type) noexcept;
