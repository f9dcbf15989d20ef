// Building and querying the schemas of the pb module on libprotobuf.
#include "modules/protobuf/pb_core.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <limits.h>
#include <stdio.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <new>

#include "common/log.h"

namespace {

namespace gp = google::protobuf;

// libprotobuf explains some failures (database conflicts) only in its log.
thread_local char last_protobuf_message[kPbErrorSize];

// Copies the text into the calling thread's buffer, cut to kPbErrorSize - 1 characters, so that
// build_schema can quote a reason it gets only through the log; ERROR and FATAL lines go to our
// log as errors, all others as debug lines.
void forward_protobuf_log(gp::LogLevel level, const char* filename, int line,
                          const std::string& message) {
  snprintf(last_protobuf_message, sizeof last_protobuf_message, "%s", message.c_str());
  int ours = level >= gp::LOGLEVEL_ERROR ? kLogError : kLogDebug;
  log_write(ours, "pb", "libprotobuf %s:%d: %s", filename, line, message.c_str());
}

// Each format holds at most two %s; arguments it does not use are ignored, and the result is cut
// to kPbErrorSize bytes.
void set_error(char* err, const char* format, const char* a = "", const char* b = "") {
  snprintf(err, kPbErrorSize, format, a, b);
}

// Keeps the first error of a pool build, the one that explains the rest.
struct FirstError : gp::DescriptorPool::ErrorCollector {
  // Only the first report is kept: later errors of the same build usually follow from it.
  std::string text;
  void AddError(const std::string& filename, const std::string& element_name, const gp::Message*,
                ErrorLocation, const std::string& message) override {
    if (text.empty()) text = filename + ": " + element_name + ": " + message;
  }
};

void collect_enum(const gp::EnumDescriptor* e, std::vector<std::string>* names) {
  names->push_back(e->full_name());
}

// Depth first, a message before its nested types and then its enums. For a file of package "p"
// with message A holding message B and enum E, this gives "p.A", "p.A.B", "p.A.E".
void collect_message(const gp::Descriptor* d, std::vector<std::string>* names) {
  names->push_back(d->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) collect_message(d->nested_type(i), names);
  for (int i = 0; i < d->enum_type_count(); ++i) collect_enum(d->enum_type(i), names);
}

// Database, pool and factory over schema->files; every file is built now so
// that a broken set fails its load rather than a later encode.
int build_schema(PbSchema* schema, char* err) {
  // A fresh database each time. Add refuses a file that clashes with one already added and
  // explains why only through the log, so the buffer is cleared first; otherwise an older line
  // could be quoted.
  schema->database = std::make_unique<gp::SimpleDescriptorDatabase>();
  for (const gp::FileDescriptorProto& file : schema->files) {
    last_protobuf_message[0] = '\0';
    if (!schema->database->Add(file)) {
      set_error(err, "cannot load '%s': %s", file.name().c_str(), last_protobuf_message);
      return -1;
    }
  }
  FirstError errors;
  // The pool builds files from the database only when asked. FindFileByName below builds each file
  // and its imports, and null means that file or one of its imports failed.
  schema->pool = std::make_unique<gp::DescriptorPool>(schema->database.get(), &errors);
  for (const gp::FileDescriptorProto& file : schema->files) {
    const gp::FileDescriptor* built = schema->pool->FindFileByName(file.name());
    if (built == nullptr) {
      set_error(err, "cannot build '%s': %s", file.name().c_str(), errors.text.c_str());
      return -1;
    }
    for (int i = 0; i < built->message_type_count(); ++i)
      collect_message(built->message_type(i), &schema->type_names);
    for (int i = 0; i < built->enum_type_count(); ++i)
      collect_enum(built->enum_type(i), &schema->type_names);
  }
  // The factory comes last because it reads types from the finished pool.
  schema->factory = std::make_unique<gp::DynamicMessageFactory>(schema->pool.get());
  return 0;
}

// Adds the set's files to `files`, replacing those of the same name.
void merge_files(gp::FileDescriptorSet* set, std::vector<gp::FileDescriptorProto>* files) {
  // Files are swapped out of `set` rather than copied, so the set is left holding other contents.
  // A file whose name is already present takes the earlier file's place in load order; any other
  // file goes at the end.
  for (gp::FileDescriptorProto& file : *set->mutable_file()) {
    bool replaced = false;
    for (gp::FileDescriptorProto& old : *files) {
      if (old.name() == file.name()) {
        old.Swap(&file);
        replaced = true;
        break;
      }
    }
    if (!replaced) files->emplace_back().Swap(&file);
  }
}

// Names of the set being loaded come back into look-ups.
void unhide_loaded(PbSchema* next, const PbSchema* base,
                   const std::vector<std::string>& loaded_files) {
  // Hidden names carry over from `base`. The top-level and nested names of the files just loaded
  // are then taken out, so reloading a cleared type makes it visible again.
  next->hidden = base->hidden;
  if (next->hidden.empty()) return;
  std::vector<std::string> names;
  for (const std::string& file_name : loaded_files) {
    const gp::FileDescriptor* file = next->pool->FindFileByName(file_name);
    for (int i = 0; file != nullptr && i < file->message_type_count(); ++i)
      collect_message(file->message_type(i), &names);
    for (int i = 0; file != nullptr && i < file->enum_type_count(); ++i)
      collect_enum(file->enum_type(i), &names);
  }
  for (const std::string& name : names) next->hidden.erase(name);
}

// Both paths end here. A buffer larger than INT_MAX bytes is reported as an invalid set, because
// ParseFromArray takes an int size.
PbSchema* load_set(const PbSchema* base, const char* data, size_t size, char* err) {
  gp::FileDescriptorSet set;
  if (size > INT_MAX || !set.ParseFromArray(data, static_cast<int>(size))) {
    set_error(err, "invalid descriptor set");
    return nullptr;
  }
  // Names are taken now, because merge_files swaps the files out of `set`.
  std::vector<std::string> loaded_files;
  for (const gp::FileDescriptorProto& file : set.file()) loaded_files.push_back(file.name());
  // The unique_ptr frees the half-built schema on any early return. The new schema starts with
  // refs = 1, and base's file list is copied rather than shared.
  std::unique_ptr<PbSchema> next(new PbSchema);
  next->files = base->files;
  merge_files(&set, &next->files);
  if (build_schema(next.get(), err) != 0) return nullptr;
  // This needs next->pool, so it can only run after a successful build.
  unhide_loaded(next.get(), base, loaded_files);
  return next.release();
}

// Removes one leading dot only: ".p.A" becomes "p.A".
const char* skip_dot(const char* name) { return name[0] == '.' ? name + 1 : name; }

}  // namespace

bool pb_install_log_handler() noexcept {
  gp::SetLogHandler(forward_protobuf_log);
  return true;
}

// Even an empty schema gets its database, pool and factory, so look-ups on it work before any
// load. The error text is discarded, since this call only returns null.
PbSchema* pb_schema_new() noexcept {
  try {
    std::unique_ptr<PbSchema> schema(new PbSchema);
    char err[kPbErrorSize];
    if (build_schema(schema.get(), err) != 0) return nullptr;
    return schema.release();
  } catch (...) {
    return nullptr;
  }
}

// A plain counter; unlike release, it needs a non-null schema.
void pb_schema_retain(PbSchema* schema) noexcept { ++schema->refs; }

void pb_schema_release(PbSchema* schema) noexcept {
  // Member order makes the delete destroy the factory before the pool and the pool before the
  // database.
  if (schema != nullptr && --schema->refs == 0) delete schema;
}

PbSchema* pb_schema_load(const PbSchema* base, const char* data, size_t size, char* err) noexcept {
  try {
    return load_set(base, data, size, err);
  } catch (const std::exception& e) {
    set_error(err, "cannot load descriptor set: %s", e.what());
  } catch (...) {
    set_error(err, "cannot load descriptor set");
  }
  return nullptr;
}

PbSchema* pb_schema_load_file(const PbSchema* base, const char* path, char* err) noexcept {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      set_error(err, "cannot open %s", path);
      return nullptr;
    }
    // Reads the whole file into memory; a failed read sets badbit, while reaching the end does
    // not.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      set_error(err, "cannot read %s", path);
      return nullptr;
    }
    return load_set(base, bytes.data(), bytes.size(), err);
  } catch (const std::exception& e) {
    set_error(err, "cannot load %s: %s", path, e.what());
  } catch (...) {
    set_error(err, "cannot load %s", path);
  }
  return nullptr;
}

const gp::Descriptor* pb_find_message(const PbSchema* schema, const char* name) noexcept {
  try {
    std::string full = skip_dot(name);
    // The hidden set is checked before the pool, which still knows cleared types. Only the exact
    // name is hidden: nested types of a cleared message are still found.
    if (schema->hidden.count(full) != 0) return nullptr;
    return schema->pool->FindMessageTypeByName(full);
  } catch (...) {
    return nullptr;
  }
}

const gp::EnumDescriptor* pb_find_enum(const PbSchema* schema, const char* name) noexcept {
  try {
    std::string full = skip_dot(name);
    if (schema->hidden.count(full) != 0) return nullptr;
    return schema->pool->FindEnumTypeByName(full);
  } catch (...) {
    return nullptr;
  }
}

// Field and enum-value look-ups do not consult the hidden set.
const gp::FieldDescriptor* pb_find_field(const gp::Descriptor* type, const char* name) noexcept {
  try {
    return type->FindFieldByName(name);
  } catch (...) {
    return nullptr;
  }
}

const gp::EnumValueDescriptor* pb_find_enum_value(const gp::EnumDescriptor* type,
                                                  const char* name) noexcept {
  try {
    return type->FindValueByName(name);
  } catch (...) {
    return nullptr;
  }
}

int pb_schema_hide(PbSchema* schema, const char* name) noexcept {
  // Only a currently visible type can be hidden, so clearing the same name twice gives -1 the
  // second time.
  if (pb_find_message(schema, name) == nullptr && pb_find_enum(schema, name) == nullptr) return -1;
  try {
    schema->hidden.insert(skip_dot(name));
    return 0;
  } catch (...) {
    return -1;
  }
}

gp::Message* pb_new_message(const PbSchema* schema, const gp::Descriptor* type,
                            char* err) noexcept {
  try {
    // The message from New() is owned by the caller. It is built from the factory's prototype, so
    // the schema must outlive it.
    const gp::Message* prototype = schema->factory->GetPrototype(type);
    if (prototype != nullptr) return prototype->New();
    set_error(err, "no message of type '%s'", type->full_name().c_str());
  } catch (const std::exception& e) {
    set_error(err, "cannot make a message: %s", e.what());
  } catch (...) {
    set_error(err, "cannot make a message");
  }
  return nullptr;
}

int pb_parse(gp::Message* message, const char* data, size_t size, char* err) noexcept {
  try {
    // Partial: like the Lua library, required fields are not enforced.
    if (size <= INT_MAX && message->ParsePartialFromArray(data, static_cast<int>(size))) return 0;
    set_error(err, "malformed data for type '%s'", message->GetDescriptor()->full_name().c_str());
  } catch (const std::exception& e) {
    set_error(err, "cannot decode: %s", e.what());
  } catch (...) {
    set_error(err, "cannot decode");
  }
  return -1;
}

int pb_serialize(const gp::Message& message, std::string* out, char* err) noexcept {
  try {
    out->clear();
    // Above INT_MAX bytes, the int-sized stream positions would overflow, so the message is
    // refused before anything is written.
    if (message.ByteSizeLong() > INT_MAX) {
      set_error(err, "message of type '%s' too large",
                message.GetDescriptor()->full_name().c_str());
      return -1;
    }
    bool written;
    {  // The coded stream hands its last bytes to `out` when it goes.
      gp::io::StringOutputStream stream(out);
      gp::io::CodedOutputStream coded(&stream);
      // Deterministic mode writes map entries in key order.
      coded.SetSerializationDeterministic(true);
      written = message.SerializePartialToCodedStream(&coded) && !coded.HadError();
    }
    if (written) return 0;
    set_error(err, "cannot encode type '%s'", message.GetDescriptor()->full_name().c_str());
  } catch (const std::exception& e) {
    set_error(err, "cannot encode: %s", e.what());
  } catch (...) {
    set_error(err, "cannot encode");
  }
  return -1;
}
