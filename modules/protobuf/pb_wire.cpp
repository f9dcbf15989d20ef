// Out-of-line parts of the wire reader and writer (see pb_wire.h).
#include "modules/protobuf/pb_wire.h"

#include <stdlib.h>

namespace {

// Skips one value of `wire_type`; `depth` counts open groups.
bool skip_value(PbReader* r, uint32_t tag, int depth) {
  // Skipped values are read into these scratch outputs and then discarded.
  uint64_t scratch;
  uint32_t scratch32;
  const char* data;
  size_t size;
  switch (pb_tag_wire(tag)) {
    case kPbWireVarint:
      return pb_read_varint(r, &scratch);
    case kPbWireFixed64:
      return pb_read_fixed64(r, &scratch);
    case kPbWireBytes:
      return pb_read_bytes(r, &data, &size);
    case kPbWireFixed32:
      return pb_read_fixed32(r, &scratch32);
    case kPbWireGroupStart: {
      // Nesting is capped because each nested group adds a level of recursion.
      if (depth >= kPbMaxGroupDepth) return false;
      // This is the position after the start tag, restored on any failure so that the cursor does
      // not stay inside the group.
      PbReader save = *r;
      uint32_t inner;
      // The loop also ends when no tag can be read, as on truncated input, and that path fails.
      while (pb_read_tag(r, &inner)) {
        if (pb_tag_wire(inner) == kPbWireGroupEnd) {
          // Only an end tag with the start tag's field number closes the group; any other end tag
          // fails.
          if (pb_tag_number(inner) == pb_tag_number(tag)) return true;
          break;
        }
        if (!skip_value(r, inner, depth + 1)) break;
      }
      *r = save;
      return false;
    }
    default:  // a stray group end or wire types 6 and 7
      return false;
  }
}

}  // namespace

bool pb_skip(PbReader* r, uint32_t tag) { return skip_value(r, tag, 0); }

void pb_writer_free(PbWriter* w) {
  // The fields are cleared before the storage is freed, so a second call finds data null and
  // returns.
  char* data = w->data;
  size_t cap = w->cap;
  w->data = nullptr;
  w->size = w->cap = 0;
  w->failed = false;
  if (data == nullptr) return;
  if (w->alloc != nullptr) {
    // Under the lua_Alloc contract, nsize 0 frees; the old capacity is passed as osize.
    w->alloc(w->alloc_ud, data, cap, 0);
  } else {
    free(data);
  }
}

char* pb_writer_grow(PbWriter* w, size_t extra) {
  if (w->failed) return nullptr;
  size_t need = w->size + extra;
  if (need < w->size) {  // overflow
    w->failed = true;
    return nullptr;
  }
  // Capacity starts at 64 and grows by half each step: with cap 64 and need 200, it goes 96, 144,
  // 216.
  size_t cap = w->cap < 64 ? 64 : w->cap;
  while (cap < need) {
    size_t next = cap + cap / 2;
    // If cap + cap/2 overflows, capacity jumps straight to the needed size.
    cap = next > cap ? next : need;
  }
  void* data =
      w->alloc != nullptr ? w->alloc(w->alloc_ud, w->data, w->cap, cap) : realloc(w->data, cap);
  if (data == nullptr) {
    w->failed = true;
    return nullptr;
  }
  w->data = static_cast<char*>(data);
  w->cap = cap;
  return w->data + w->size;
}

void pb_write_end_len(PbWriter* w, size_t offset) {
  // There is nothing to do after a failure, or when begin_len's reserved byte was never written
  // (offset not below size).
  if (w->failed || offset >= w->size) return;
  // The one reserved byte is excluded from the length.
  size_t length = w->size - offset - 1;
  size_t width = pb_varint_size(length);
  // For example, a 200-byte value needs a two-byte varint, so one more byte is reserved and the
  // value slides forward by one before the length is written.
  if (width > 1) {
    if (pb_writer_reserve(w, width - 1) == nullptr) return;
    // This reads w->data after the reserve, because the reserve may have moved the storage.
    memmove(w->data + offset + width, w->data + offset + 1, length);
    w->size += width - 1;
  }
  pb_encode_varint(w->data + offset, length);
}

void pb_write_prefix_len(PbWriter* w, size_t offset) {
  if (w->failed) return;
  if (offset > w->size) offset = w->size;
  size_t length = w->size - offset;
  size_t width = pb_varint_size(length);
  // Width is at least 1, so room is always reserved before the bytes shift forward.
  if (pb_writer_reserve(w, width) == nullptr) return;
  memmove(w->data + offset + width, w->data + offset, length);
  w->size += width;
  pb_encode_varint(w->data + offset, length);
}
