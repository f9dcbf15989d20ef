// Descriptor loading and the type tables of a pb state (see pb_schema.h).
#include "modules/protobuf/pb_schema.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "modules/protobuf/pb_wire.h"

namespace {

// Field numbers 1 to 63 get a slot in `direct` for constant-time lookup. Larger numbers are found
// by binary search over `sorted`.
constexpr uint32_t kDirectLimit = 64;  // field numbers below this index directly

// ------------------------------------------------------------ parsed sets

struct RawField {
  PbField field;
  std::string extendee;
  // Tells finish_field whether the packed option was explicit, so the proto3 default does not
  // override it.
  bool packed_set = false;
  // A field without a name item is rejected by parse_field.
  bool has_name = false;
};

struct RawMessage {
  std::string name;
  bool is_map = false;
  // Copied from the enclosing file's syntax, not read from the message itself.
  bool proto3 = false;
  std::vector<RawField> fields;
  // Oneof names in declaration order. A field's oneof_index indexes this list.
  std::vector<std::string> oneofs;
};

struct RawEnum {
  std::string name;
  std::vector<PbEnumValue> values;
};

struct RawSet {
  std::vector<RawMessage> messages;
  std::vector<RawEnum> enums;
  std::vector<RawField> extensions;
  // Parallel to `extensions`: entry i holds the syntax of the file that declared extension i.
  std::vector<bool> extension_proto3;
};

// A parse position: `base` is the start of the whole set, for offsets.
struct Parse {
  const char* base;
  // Only the first failure is kept, so the offset reported by pb_schema_load points at the
  // innermost failing value.
  const char* fail = nullptr;  // where the failing value started
  // Returns false so that callers can write `return ps->failed(&r)`.
  bool failed(const PbReader* r) {
    if (fail == nullptr) fail = r->p;
    return false;
  }
};

// One (tag, value) of a descriptor message. Reads the tag; `bytes` gets
// length-delimited values, `varint` numbers; unknown fields are skipped.
struct Item {
  uint32_t number;
  uint32_t wire;
  uint64_t varint;
  const char* data;
  size_t size;
};

// Reads the next item; returns 1, 0 at the end, -1 on malformed input.
int next_item(Parse* ps, PbReader* r, Item* item) {
  // A clean end of input gives 0, which callers use to tell a finished parse from a malformed one.
  if (pb_reader_done(r)) return 0;
  uint32_t tag;
  // A bad tag records the reader's current position as the failure point.
  if (!pb_read_tag(r, &tag)) return ps->failed(r), -1;
  item->number = pb_tag_number(tag);
  item->wire = pb_tag_wire(tag);
  // Saved so that a value that fails to read reports where the value began, not where the reader
  // stopped.
  const char* start = r->p;
  bool ok;
  switch (item->wire) {
    case kPbWireVarint:
      ok = pb_read_varint(r, &item->varint);
      break;
    case kPbWireBytes:
      ok = pb_read_bytes(r, &item->data, &item->size);
      break;
    default:
      // Fixed-width and group values are skipped whole. Number 0 then keeps every caller's switch
      // from matching them.
      ok = pb_skip(r, tag);
      item->number = 0;  // nothing we read travels this way
      break;
  }
  if (!ok) {
    if (ps->fail == nullptr) ps->fail = start;
    return -1;
  }
  return 1;
}

std::string text(const Item& item) { return std::string(item.data, item.size); }

// Only option 2 (packed) is read, and only its varint form. The packed flag is recorded only when
// the option actually appears.
bool parse_field_options(Parse* ps, const Item& item, RawField* raw) {
  PbReader r = pb_reader_init(item.data, item.size);
  Item in;
  int got;
  while ((got = next_item(ps, &r, &in)) > 0) {
    if (in.number == 2 && in.wire == kPbWireVarint) {  // packed
      raw->packed_set = true;
      raw->field.packed = in.varint != 0;
    }
  }
  return got == 0;
}

// Reads one FieldDescriptorProto. Each case checks the wire type, so an item with the wrong
// encoding for its number is ignored rather than misread.
bool parse_field(Parse* ps, const Item& item, RawField* raw) {
  PbReader r = pb_reader_init(item.data, item.size);
  PbField* f = &raw->field;
  Item in;
  int got;
  while ((got = next_item(ps, &r, &in)) > 0) {
    bool bytes = in.wire == kPbWireBytes;
    switch (in.number) {
      case 1:
        if (bytes) {
          f->name = text(in);
          raw->has_name = true;
        }
        break;
      case 2:
        if (bytes) raw->extendee = text(in);
        break;
      case 3:
        if (!bytes) f->number = static_cast<int32_t>(in.varint);
        break;
      case 4:
        if (!bytes) f->label = static_cast<uint8_t>(in.varint);
        break;
      case 5:
        // Type numbers above kPbSint64 become 0, the unknown type, so later tables indexed by type
        // stay in range.
        if (!bytes) f->type = in.varint <= kPbSint64 ? static_cast<uint8_t>(in.varint) : 0;
        break;
      case 6:
        if (bytes) f->type_name = text(in);
        break;
      case 7:
        if (bytes) {
          f->default_value = text(in);
          f->has_default = true;
        }
        break;
      case 8:
        if (bytes && !parse_field_options(ps, in, raw)) return false;
        break;
      case 9:
        if (!bytes) f->oneof_index = static_cast<int32_t>(in.varint);
        break;
      case 17:
        if (!bytes) f->proto3_optional = in.varint != 0;
        break;
      default:
        break;
    }
  }
  if (got < 0) return false;
  // The reader is exhausted here, so the failure offset points at the end of the field's bytes.
  if (!raw->has_name || f->name.empty()) return ps->failed(&r);
  // Labels outside optional..repeated fall back to optional.
  if (f->label < kPbOptional || f->label > kPbRepeated) f->label = kPbOptional;
  // Type names are made absolute, so "pkg.Msg" becomes ".pkg.Msg", matching the keys of
  // schema->types.
  if (!f->type_name.empty() && f->type_name[0] != '.') f->type_name.insert(0, 1, '.');
  if (!raw->extendee.empty() && raw->extendee[0] != '.') raw->extendee.insert(0, 1, '.');
  // A default given as the text "nil" is treated as no default.
  if (f->has_default && f->default_value == "nil") f->has_default = false;
  return true;
}

// Enum values are read from item 2 (name 1, number 2). A value with no name fails the whole load,
// while a missing number leaves it 0.
bool parse_enum(Parse* ps, const Item& item, const std::string& scope, RawSet* set) {
  PbReader r = pb_reader_init(item.data, item.size);
  RawEnum e;
  Item in;
  int got;
  while ((got = next_item(ps, &r, &in)) > 0) {
    if (in.number == 1 && in.wire == kPbWireBytes) {
      e.name = scope + "." + text(in);
    } else if (in.number == 2 && in.wire == kPbWireBytes) {
      PbReader vr = pb_reader_init(in.data, in.size);
      PbEnumValue value{std::string(), 0};
      bool named = false;
      Item v;
      int vgot;
      while ((vgot = next_item(ps, &vr, &v)) > 0) {
        if (v.number == 1 && v.wire == kPbWireBytes) value.name = text(v), named = true;
        if (v.number == 2 && v.wire == kPbWireVarint) value.number = static_cast<int32_t>(v.varint);
      }
      if (vgot < 0) return false;
      if (!named || value.name.empty()) return ps->failed(&vr);
      e.values.push_back(std::move(value));
    }
  }
  if (got < 0) return false;
  // A name no longer than the scope plus a dot means no usable name was read. With scope ".pkg" (4
  // chars), ".pkg." (5) fails.
  if (e.name.size() <= scope.size() + 1) return ps->failed(&r);
  set->enums.push_back(std::move(e));
  return true;
}

// Nested messages and enums are kept as Items, which point into the input buffer. They are parsed
// only after the loop, under this message's full name. Children are pushed before the parent.
bool parse_message(Parse* ps, const Item& item, const std::string& scope, bool proto3,
                   RawSet* set) {
  PbReader r = pb_reader_init(item.data, item.size);
  RawMessage m;
  m.proto3 = proto3;
  std::vector<Item> nested, enums;
  Item in;
  int got;
  // The name may come after nested types, so nested items wait for it.
  while ((got = next_item(ps, &r, &in)) > 0) {
    if (in.wire != kPbWireBytes) continue;
    switch (in.number) {
      case 1:
        m.name = scope + "." + text(in);
        break;
      case 2:
      case 6: {
        RawField raw;
        if (!parse_field(ps, in, &raw)) return false;
        if (in.number == 2) {
          m.fields.push_back(std::move(raw));
        } else {
          set->extensions.push_back(std::move(raw));
          set->extension_proto3.push_back(proto3);
        }
        break;
      }
      case 3:
        nested.push_back(in);
        break;
      case 4:
        enums.push_back(in);
        break;
      case 7: {  // MessageOptions: map_entry = 7
        PbReader o = pb_reader_init(in.data, in.size);
        Item opt;
        int ogot;
        while ((ogot = next_item(ps, &o, &opt)) > 0) {
          if (opt.number == 7 && opt.wire == kPbWireVarint) m.is_map = opt.varint != 0;
        }
        if (ogot < 0) return false;
        break;
      }
      case 8: {  // OneofDescriptorProto: name = 1
        PbReader o = pb_reader_init(in.data, in.size);
        Item opt;
        int ogot;
        std::string name;
        while ((ogot = next_item(ps, &o, &opt)) > 0) {
          if (opt.number == 1 && opt.wire == kPbWireBytes) name = text(opt);
        }
        if (ogot < 0) return false;
        // Pushed even when unnamed, so positions keep matching the fields' oneof_index values.
        m.oneofs.push_back(std::move(name));
        break;
      }
      default:
        break;
    }
  }
  if (got < 0) return false;
  if (m.name.size() <= scope.size() + 1) return ps->failed(&r);
  for (const Item& n : nested) {
    if (!parse_message(ps, n, m.name, proto3, set)) return false;
  }
  for (const Item& e : enums) {
    if (!parse_enum(ps, e, m.name, set)) return false;
  }
  set->messages.push_back(std::move(m));
  return true;
}

// Messages, enums and extensions are held back until the whole file is read, so the package
// applies to them wherever it appears. Only a syntax of exactly "proto3" sets proto3.
bool parse_file(Parse* ps, const Item& item, RawSet* set) {
  PbReader r = pb_reader_init(item.data, item.size);
  std::string package;
  bool proto3 = false;
  std::vector<Item> messages, enums, extensions;
  Item in;
  int got;
  while ((got = next_item(ps, &r, &in)) > 0) {
    if (in.wire != kPbWireBytes) continue;
    switch (in.number) {
      case 2:
        package = text(in);
        break;
      case 4:
        messages.push_back(in);
        break;
      case 5:
        enums.push_back(in);
        break;
      case 7:
        extensions.push_back(in);
        break;
      case 12:
        proto3 = std::string_view(in.data, in.size) == "proto3";
        break;
      default:
        break;
    }
  }
  if (got < 0) return false;
  // The scope is empty for files without a package, so top-level names come out as ".Name".
  std::string scope = package.empty() ? std::string() : "." + package;
  for (const Item& m : messages) {
    if (!parse_message(ps, m, scope, proto3, set)) return false;
  }
  for (const Item& e : enums) {
    if (!parse_enum(ps, e, scope, set)) return false;
  }
  for (const Item& x : extensions) {
    RawField raw;
    if (!parse_field(ps, x, &raw)) return false;
    set->extensions.push_back(std::move(raw));
    set->extension_proto3.push_back(proto3);
  }
  return true;
}

// Only items numbered 1 are treated as files. Success means the input ended cleanly with no
// malformed item.
bool parse_set(Parse* ps, const char* data, size_t size, RawSet* set) {
  PbReader r = pb_reader_init(data, size);
  Item in;
  int got;
  while ((got = next_item(ps, &r, &in)) > 0) {
    if (in.number == 1 && in.wire == kPbWireBytes && !parse_file(ps, in, set)) return false;
  }
  return got == 0;
}

// ------------------------------------------------------------ type tables

bool is_packable(uint8_t type) {
  return type != kPbString && type != kPbBytes && type != kPbMessage && type != kPbGroup &&
         type != kPbTypeUnknown;
}

// Rebuilds the look-up tables of `type` after its vectors changed.
void index_type(PbType* type) {
  // The look-up tables hold pointers into `fields` and `values`, so this must run after any change
  // to those vectors, including copying the type.
  type->sorted.clear();
  type->direct.clear();
  type->by_name.clear();
  for (const PbField& f : type->fields) {
    type->sorted.push_back(&f);
    type->by_name[f.name] = &f;
  }
  // stable_sort keeps declaration order among fields sharing a number.
  std::stable_sort(type->sorted.begin(), type->sorted.end(),
                   [](const PbField* a, const PbField* b) { return a->number < b->number; });
  for (const PbField* f : type->sorted) {
    if (f->number <= 0 || static_cast<uint32_t>(f->number) >= kDirectLimit) continue;
    // `direct` grows to the highest small number plus one, with gaps left null. Fields numbered 1,
    // 3 and 100 give [null, f1, null, f3], with 100 found only through `sorted`.
    if (type->direct.size() <= static_cast<size_t>(f->number)) type->direct.resize(f->number + 1);
    type->direct[f->number] = f;
  }
  type->value_by_name.clear();
  type->value_by_number.clear();
  for (size_t i = 0; i < type->values.size(); ++i) {
    const PbEnumValue& v = type->values[i];
    type->value_by_name[v.name] = i;
    // When several values share a number, the last one assigned wins in value_by_number.
    type->value_by_number[v.number] = &v;
  }
}

// The working copy of type `name` during a load: a copy of the published
// one (or a new placeholder), registered in `work` once.
PbType* working_type(PbSchema* schema, std::unordered_map<std::string, PbType*>* work,
                     const std::string& name) {
  // Each name gets at most one working copy per load, so messages, enums and extensions with the
  // same name all merge into it.
  auto it = work->find(name);
  if (it != work->end()) return it->second;
  PbType* type = new PbType;
  schema->owned.push_back(type);  // owned before anything else can throw
  auto old = schema->types.find(name);
  if (old != schema->types.end()) {
    *type = *old->second;  // look-up tables point into the old one: rebuilt later
  } else {
    type->name = name;
    size_t dot = name.rfind('.');
    // `basename` is the offset just past the last dot: ".pkg.Msg" gives 5.
    type->basename = dot == std::string::npos ? 0 : dot + 1;
  }
  (*work)[name] = type;
  return type;
}

// Adds or replaces a field: same name replaces, same number drops the old.
void merge_field(PbType* type, PbField field) {
  // A new field first evicts other-named fields with the same number, then replaces a same-named
  // field or is appended. From {a=1, b=2}, adding b=1 leaves {b=1}.
  auto& fields = type->fields;
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const PbField& f) {
                                return f.number == field.number && f.name != field.name;
                              }),
               fields.end());
  for (PbField& f : fields) {
    if (f.name == field.name) {
      f = std::move(field);
      return;
    }
  }
  fields.push_back(std::move(field));
}

// Matches by name only, so two names with the same number both stay.
void merge_value(PbType* type, PbEnumValue value) {
  for (PbEnumValue& v : type->values) {
    if (v.name == value.name) {
      v.number = value.number;
      return;
    }
  }
  type->values.push_back(std::move(value));
}

PbField finish_field(RawField raw, bool proto3, const std::vector<std::string>& oneofs) {
  PbField f = std::move(raw.field);
  bool repeated = f.label == kPbRepeated;
  // Proto3 repeated fields default to packed unless the option was given explicitly.
  if (!raw.packed_set) f.packed = proto3 && repeated;
  // Packing is cleared for non-repeated fields and for known non-scalar types. An unknown type,
  // resolved later by name, keeps the flag.
  if (!repeated || (f.type != kPbTypeUnknown && !is_packable(f.type))) f.packed = false;
  // Proto3 optional fields and out-of-range indexes are treated as belonging to no oneof.
  if (f.proto3_optional || f.oneof_index < 0 ||
      static_cast<size_t>(f.oneof_index) >= oneofs.size()) {
    f.oneof_index = -1;
  } else {
    f.oneof_name = oneofs[f.oneof_index];
  }
  return f;
}

bool same_field(const PbField& a, const PbField& b) {
  return a.name == b.name && a.type_name == b.type_name && a.default_value == b.default_value &&
         a.oneof_name == b.oneof_name && a.number == b.number && a.type == b.type &&
         a.label == b.label && a.packed == b.packed && a.has_default == b.has_default &&
         a.proto3_optional == b.proto3_optional && a.oneof_index == b.oneof_index;
}

// Whether a load left a type as it was (reloading the same schema is common:
// the old type then stays and the copy goes at once).
bool same_type(const PbType& a, const PbType& b) {
  // Fields and values are compared position by position, so a reload that only reorders them
  // counts as a change.
  if (a.is_enum != b.is_enum || a.is_map != b.is_map || a.is_proto3 != b.is_proto3 ||
      a.defined != b.defined || a.fields.size() != b.fields.size() ||
      a.values.size() != b.values.size() || a.oneofs != b.oneofs) {
    return false;
  }
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (!same_field(a.fields[i], b.fields[i])) return false;
  }
  for (size_t i = 0; i < a.values.size(); ++i) {
    if (a.values[i].name != b.values[i].name || a.values[i].number != b.values[i].number) {
      return false;
    }
  }
  return true;
}

// Records each defined type's position for pb.types()'s iteration.
void renumber(PbSchema* schema) {
  // The stored index lets pb_schema_order_index check a type's position without searching.
  for (size_t i = 0; i < schema->order.size(); ++i) schema->order[i]->order_index = i;
}

// Builds working copies from messages, enums and extensions in that order, then adds placeholder
// types (not defined) for referenced names not yet published. Changed copies replace their
// predecessors, which stay in `owned`, so existing pointers to them remain valid until
// pb_schema_free.
void apply_set(PbSchema* schema, RawSet* set) {
  std::unordered_map<std::string, PbType*> work;
  std::vector<std::string> referenced;
  for (RawMessage& m : set->messages) {
    PbType* type = working_type(schema, &work, m.name);
    type->defined = true;
    type->is_enum = false;
    type->is_map = m.is_map;
    type->is_proto3 = m.proto3;
    type->oneofs = m.oneofs;
    for (RawField& raw : m.fields) {
      PbField f = finish_field(std::move(raw), m.proto3, m.oneofs);
      if (!f.type_name.empty()) referenced.push_back(f.type_name);
      merge_field(type, std::move(f));
    }
  }
  for (RawEnum& e : set->enums) {
    PbType* type = working_type(schema, &work, e.name);
    type->defined = true;
    type->is_enum = true;
    for (PbEnumValue& v : e.values) merge_value(type, std::move(v));
  }
  const std::vector<std::string> no_oneofs;  // extensions belong to no oneof
  for (size_t i = 0; i < set->extensions.size(); ++i) {
    RawField& raw = set->extensions[i];
    // An extension without an extendee is dropped.
    if (raw.extendee.empty()) continue;
    // An unknown extendee gets a placeholder, which stays out of `order` while undefined.
    PbType* type = working_type(schema, &work, raw.extendee);
    PbField f = finish_field(std::move(raw), set->extension_proto3[i], no_oneofs);
    if (!f.type_name.empty()) referenced.push_back(f.type_name);
    merge_field(type, std::move(f));
  }
  for (const std::string& name : referenced) {
    if (schema->types.count(name) == 0) working_type(schema, &work, name);
  }
  // Publish: every working type replaces its predecessor.
  bool changed = false;
  for (auto& [name, type] : work) {
    auto old = schema->types.find(name);
    if (old != schema->types.end() && same_type(*old->second, *type)) {
      // An unchanged copy was pushed to `owned` by working_type, so it is found and removed there
      // before deletion.
      schema->owned.erase(std::find(schema->owned.begin(), schema->owned.end(), type));
      delete type;
      continue;
    }
    changed = true;
    index_type(type);
    bool was_defined = old != schema->types.end() && old->second->defined;
    if (old != schema->types.end()) {
      // A replaced type keeps its position in `order`, so iteration order survives reloads.
      std::replace(schema->order.begin(), schema->order.end(), old->second,
                   static_cast<const PbType*>(type));
    }
    // The old entry must go first because emplace does not overwrite, and the new key is a view
    // into the new type's own name.
    if (old != schema->types.end()) schema->types.erase(old);
    schema->types.emplace(std::string_view(type->name), type);
    if (type->defined && !was_defined) schema->order.push_back(type);
  }
  // A load that changed nothing leaves `generation` alone.
  if (!changed) return;
  renumber(schema);
  ++schema->generation;
}

// Finds `name` with its leading "." (added when missing).
std::unordered_map<std::string_view, const PbType*>::iterator find_name(PbSchema* schema,
                                                                        std::string_view name) {
  // Keys carry a leading dot. Names without one get it added in a stack buffer when shorter than
  // 128 bytes, or in a heap string otherwise, which may throw bad_alloc for the callers to catch.
  if (!name.empty() && name[0] == '.') return schema->types.find(name);
  char small[128];
  std::string large;
  std::string_view full;
  if (name.size() < sizeof small) {
    small[0] = '.';
    memcpy(small + 1, name.data(), name.size());
    full = std::string_view(small, name.size() + 1);
  } else {
    large = "." + std::string(name);
    full = large;
  }
  return schema->types.find(full);
}

}  // namespace

// Returns null when allocation fails.
PbSchema* pb_schema_new() noexcept { return new (std::nothrow) PbSchema; }

void pb_schema_free(PbSchema* schema) noexcept {
  if (schema == nullptr) return;
  // Frees every type ever created, including replaced and removed ones still in `owned`.
  for (PbType* type : schema->owned) delete type;
  delete schema;
}

// Parses everything into a RawSet before touching the schema, so malformed input leaves it
// unchanged. `offset` gets the failing position on a parse error, 0 on bad_alloc and `size` on
// success.
bool pb_schema_load(PbSchema* schema, const char* data, size_t size, size_t* offset) noexcept {
  Parse ps{data};
  try {
    RawSet set;
    if (!parse_set(&ps, data, size, &set)) {
      *offset = static_cast<size_t>((ps.fail != nullptr ? ps.fail : data) - data);
      return false;
    }
    // Reserve first so that publishing cannot fail half-way.
    schema->owned.reserve(schema->owned.size() + set.messages.size() + set.enums.size() +
                          set.extensions.size() * 2 + 16);
    apply_set(schema, &set);
  } catch (const std::bad_alloc&) {
    *offset = 0;
    return false;
  }
  *offset = size;
  return true;
}

// Returns placeholders too. A bad_alloc while building the dotted name is reported as not found.
const PbType* pb_schema_lookup(const PbSchema* schema, std::string_view name) noexcept {
  try {
    auto it = find_name(const_cast<PbSchema*>(schema), name);
    return it == schema->types.end() ? nullptr : it->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Filters out placeholders created for names that were referenced but never defined.
const PbType* pb_schema_find(const PbSchema* schema, std::string_view name) noexcept {
  const PbType* type = pb_schema_lookup(schema, name);
  return type != nullptr && type->defined ? type : nullptr;
}

// Numbers below direct.size() are answered from `direct` alone, where a null gap means absent.
// Larger numbers use binary search on `sorted`.
const PbField* pb_type_field_number(const PbType* type, uint32_t number) noexcept {
  if (number < type->direct.size()) return type->direct[number];
  auto it = std::lower_bound(
      type->sorted.begin(), type->sorted.end(), number,
      [](const PbField* f, uint32_t n) { return static_cast<uint32_t>(f->number) < n; });
  return it != type->sorted.end() && static_cast<uint32_t>((*it)->number) == number ? *it : nullptr;
}

bool pb_enum_number(const PbType* type, std::string_view name, int32_t* number) noexcept {
  auto it = type->value_by_name.find(name);
  if (it == type->value_by_name.end()) return false;
  *number = type->values[it->second].number;
  return true;
}

// Returns the position in `values`, or -1 for an unknown name.
long pb_enum_index(const PbType* type, std::string_view name) noexcept {
  auto it = type->value_by_name.find(name);
  return it == type->value_by_name.end() ? -1 : static_cast<long>(it->second);
}

long pb_schema_order_index(const PbSchema* schema, const PbType* type) noexcept {
  size_t i = type->order_index;
  // The stored index is trusted only if `order` still holds this type there. Removed, replaced and
  // placeholder types give -1.
  return i < schema->order.size() && schema->order[i] == type ? static_cast<long>(i) : -1;
}

const PbEnumValue* pb_enum_value(const PbType* type, int32_t number) noexcept {
  auto it = type->value_by_number.find(number);
  return it == type->value_by_number.end() ? nullptr : it->second;
}

bool pb_schema_clear(PbSchema* schema) noexcept {
  // Only the maps are emptied. The types stay in `owned`, so pointers already handed out stay
  // valid.
  schema->types.clear();
  schema->order.clear();
  ++schema->generation;
  return true;
}

bool pb_schema_remove_type(PbSchema* schema, std::string_view name) noexcept {
  try {
    auto it = find_name(schema, name);
    // Removing a name that is not present still counts as success.
    if (it == schema->types.end()) return true;
    schema->order.erase(std::remove(schema->order.begin(), schema->order.end(), it->second),
                        schema->order.end());
    schema->types.erase(it);
    renumber(schema);
    ++schema->generation;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Copy-on-write: the field is dropped from a new copy, so holders of the old type keep seeing its
// full field list. Reserving first keeps the push_back after `new` from throwing.
bool pb_schema_remove_field(PbSchema* schema, std::string_view type_name,
                            std::string_view field) noexcept {
  try {
    const PbType* old = pb_schema_lookup(schema, type_name);
    if (old == nullptr || pb_type_field(old, field) == nullptr) return true;
    schema->owned.reserve(schema->owned.size() + 1);
    PbType* type = new PbType(*old);
    schema->owned.push_back(type);
    type->fields.erase(std::remove_if(type->fields.begin(), type->fields.end(),
                                      [&](const PbField& f) { return f.name == field; }),
                       type->fields.end());
    index_type(type);
    std::replace(schema->order.begin(), schema->order.end(), old, static_cast<const PbType*>(type));
    // Erased before emplace so that the key becomes a view of the copy's name, not the old type's.
    schema->types.erase(std::string_view(type->name));
    schema->types.emplace(std::string_view(type->name), type);
    renumber(schema);
    ++schema->generation;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

uint8_t pb_field_kind(const PbSchema* schema, const PbField* field) noexcept {
  // A declared type wins. A named field of unknown type is an enum only if the name resolves to an
  // enum, and unresolved names count as messages.
  if (field->type != kPbTypeUnknown || field->type_name.empty()) return field->type;
  const PbType* type = pb_field_type(schema, field);
  return type != nullptr && type->is_enum ? kPbEnum : kPbMessage;
}

const char* pb_type_name(uint32_t type) noexcept {
  static const char* const kNames[] = {"<unknown>", "double",   "float",   "int64",  "uint64",
                                       "int32",     "fixed64",  "fixed32", "bool",   "string",
                                       "group",     "message",  "bytes",   "uint32", "enum",
                                       "sfixed32",  "sfixed64", "sint32",  "sint64"};
  // Out-of-range type numbers get the first entry.
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : kNames[0];
}

const char* pb_wire_name(uint32_t wire_type) noexcept {
  static const char* const kNames[] = {"varint", "64bit", "bytes", "gstart", "gend", "32bit"};
  return wire_type < 6 ? kNames[wire_type] : "<unknown>";
}

int pb_type_wire(uint32_t type) noexcept {
  switch (type) {
    case kPbDouble:
    case kPbFixed64:
    case kPbSfixed64:
      return kPbWireFixed64;
    case kPbFloat:
    case kPbFixed32:
    case kPbSfixed32:
      return kPbWireFixed32;
    case kPbString:
    case kPbBytes:
    case kPbMessage:
      return kPbWireBytes;
    case kPbGroup:
      return kPbWireGroupStart;
    case kPbTypeUnknown:
      // Unknown types have no wire type. pb_encode_field substitutes varint for them.
      return -1;
    default:
      return kPbWireVarint;
  }
}
