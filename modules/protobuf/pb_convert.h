// Conversion between Lua tables and dynamic protocol-buffer messages through
// reflection (libprotobuf does the wire work). Mapping: integers as Lua
// integers, floating types as numbers, bool, string/bytes as strings, enums
// as names (or numbers), nested messages as tables, repeated fields as
// sequences, maps as tables, a oneof as its set member.
//
// These walkers call the Lua API, which may raise (memory errors) and longjmp
// over them: their frames hold only plain pointers and values. Messages and
// buffers they work on belong to the caller's userdata, errors come back as
// text, and C++ exceptions are caught inside.
#pragma once

#include <google/protobuf/message.h>

#include <lua.hpp>
#include <string>

enum PbDefaults : int {
  kPbDefaultsAuto = 0,  // default values for proto3 types only
  kPbDefaultsUse = 1,
  kPbDefaultsNone = 2,
};

// Per-engine options (pb.option).
struct PbOptions {
  bool enum_as_value = false;
  bool int64_as_string = false;
  int defaults = kPbDefaultsAuto;
};

// Sets the fields of `message` from the table at `index`; keys that name no
// field are ignored. 0, or -1 with `err` (kPbErrorSize bytes) naming the
// field on a type mismatch.
int pb_fill_message(lua_State* L, int index, google::protobuf::Message* message, char* err);

// Stores the fields of `message` into the table at `index`. `scratch` is a
// caller-owned buffer libprotobuf may use for string values. 0, or -1 with
// `err` when libprotobuf fails.
int pb_push_message(lua_State* L, int index, const google::protobuf::Message& message,
                    const PbOptions& options, std::string* scratch, char* err);

// Pushes the default value of a singular non-message field.
void pb_push_default(lua_State* L, const google::protobuf::FieldDescriptor* field,
                     const PbOptions& options);
