// Protocol-buffer schemas of one engine: the descriptor pool built from every
// FileDescriptorSet loaded so far and the factory of dynamic messages over it.
// A schema does not change once built (only the set of cleared type names
// does); a load builds a new one. Calls in progress hold a reference so that
// a load or clear in between (from a finalizer, say) cannot pull the
// descriptors from under them. No Lua here: every routine is noexcept and
// reports through a fixed-size error text.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

constexpr size_t kPbErrorSize = 256;

struct PbSchema {
  int refs = 1;
  // Every file loaded so far, in load order, one per file name.
  std::vector<google::protobuf::FileDescriptorProto> files;
  // Full names (without the leading ".") of every message and enum, in file
  // order, for pb.types().
  std::vector<std::string> type_names;
  // Types removed by pb.clear(name).
  std::set<std::string> hidden;
  // Declared in this order so that they are destroyed factory first.
  std::unique_ptr<google::protobuf::SimpleDescriptorDatabase> database;
  std::unique_ptr<google::protobuf::DescriptorPool> pool;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory;
};

// Forwards libprotobuf's own log lines to ours and keeps the last one of the
// calling thread for error texts. Call once per process before any use;
// returns true.
bool pb_install_log_handler() noexcept;

// An empty schema (refs = 1), or null when memory is short.
PbSchema* pb_schema_new() noexcept;
void pb_schema_retain(PbSchema* schema) noexcept;
// Frees the schema when the last reference goes. Null is ignored.
void pb_schema_release(PbSchema* schema) noexcept;

// A new schema (refs = 1) holding `base`'s files plus those of the serialized
// FileDescriptorSet (a file of the same name replaces the earlier one), or
// null with `err` filled when the set does not parse or does not build.
// `base` is never changed.
PbSchema* pb_schema_load(const PbSchema* base, const char* data, size_t size, char* err) noexcept;
// The same from a file.
PbSchema* pb_schema_load_file(const PbSchema* base, const char* path, char* err) noexcept;

// Type look-up by full name, a leading "." optional; null when unknown or
// cleared.
const google::protobuf::Descriptor* pb_find_message(const PbSchema* schema,
                                                    const char* name) noexcept;
const google::protobuf::EnumDescriptor* pb_find_enum(const PbSchema* schema,
                                                     const char* name) noexcept;

// Field of `type` and value of `type` by name; null when there is none.
const google::protobuf::FieldDescriptor* pb_find_field(const google::protobuf::Descriptor* type,
                                                       const char* name) noexcept;
const google::protobuf::EnumValueDescriptor* pb_find_enum_value(
    const google::protobuf::EnumDescriptor* type, const char* name) noexcept;

// Removes one type from look-ups (pb.clear(name)); 0, or -1 when unknown.
int pb_schema_hide(PbSchema* schema, const char* name) noexcept;

// A new message of `type` made by the schema's factory, or null (error text
// in `err`). The schema must outlive the message.
google::protobuf::Message* pb_new_message(const PbSchema* schema,
                                          const google::protobuf::Descriptor* type,
                                          char* err) noexcept;

// Parses `size` bytes into `message` (cleared first); 0, or -1 with `err`.
int pb_parse(google::protobuf::Message* message, const char* data, size_t size, char* err) noexcept;

// Serializes `message` into `out` with map entries in key order, so that
// equal tables give equal bytes; 0, or -1 with `err`.
int pb_serialize(const google::protobuf::Message& message, std::string* out, char* err) noexcept;
