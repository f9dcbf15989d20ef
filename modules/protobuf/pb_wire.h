// Protocol-buffer wire format: a bounds-checked reader over (data, size) and
// a growable byte writer. No Lua here and nothing that raises: readers answer
// false on truncated or malformed input (and leave the cursor where the bad
// value started), the writer turns an allocation failure into a sticky
// `failed` flag that the owner checks once at the end.
//
// The writer holds no destructor on purpose: it may live in a Lua userdata or
// on a C stack frame that a Lua error jumps over. Its owner frees it with
// pb_writer_free (idempotent), typically from a __gc.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Wire types, the low 3 bits of a tag.
enum PbWireType : uint32_t {
  kPbWireVarint = 0,
  kPbWireFixed64 = 1,
  kPbWireBytes = 2,
  kPbWireGroupStart = 3,
  kPbWireGroupEnd = 4,
  kPbWireFixed32 = 5,
};

constexpr uint32_t pb_tag(uint32_t number, uint32_t wire_type) { return (number << 3) | wire_type; }
constexpr uint32_t pb_tag_number(uint32_t tag) { return tag >> 3; }
constexpr uint32_t pb_tag_wire(uint32_t tag) { return tag & 7; }

// Largest field number a tag may carry.
constexpr uint32_t kPbMaxFieldNumber = (1u << 29) - 1;
// Groups nested deeper than this are refused by pb_skip (stack safety).
constexpr int kPbMaxGroupDepth = 100;

// ------------------------------------------------------------ zigzag

inline uint32_t pb_zigzag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline uint64_t pb_zigzag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int32_t pb_unzigzag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1))); }
inline int64_t pb_unzigzag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (0u - (v & 1))); }

// ------------------------------------------------------------ reader

// A view of bytes: `p` moves toward `end` as values are read. Copying a
// reader saves a position; sub-readers over a length-delimited value are
// made with pb_read_bytes + pb_reader_init.
struct PbReader {
  const char* p;
  const char* end;
};

inline PbReader pb_reader_init(const char* data, size_t size) {
  return PbReader{data, data + size};
}
inline size_t pb_reader_left(const PbReader* r) { return static_cast<size_t>(r->end - r->p); }
inline bool pb_reader_done(const PbReader* r) { return r->p >= r->end; }

// A varint of at most 10 bytes; bits past 64 are dropped (as protoc's
// readers do). False when the input ends inside it or it runs past 10 bytes.
inline bool pb_read_varint(PbReader* r, uint64_t* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r->p);
  const unsigned char* end = reinterpret_cast<const unsigned char*>(r->end);
  if (p < end && *p < 0x80) {  // the common one-byte case
    *out = *p;
    r->p += 1;
    return true;
  }
  uint64_t value = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    unsigned char byte = *p++;
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) {
      *out = value;
      r->p = reinterpret_cast<const char*>(p);
      return true;
    }
  }
  return false;
}

// Little-endian fixed-width values.
inline bool pb_read_fixed32(PbReader* r, uint32_t* out) {
  if (pb_reader_left(r) < 4) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r->p);
  *out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  r->p += 4;
  return true;
}
inline bool pb_read_fixed64(PbReader* r, uint64_t* out) {
  uint32_t lo, hi;
  PbReader save = *r;
  if (!pb_read_fixed32(r, &lo) || !pb_read_fixed32(r, &hi)) {
    *r = save;
    return false;
  }
  *out = static_cast<uint64_t>(hi) << 32 | lo;
  return true;
}

// A length-delimited value: the varint length, then that many bytes, which
// must all be there. `data` points into the reader's bytes.
inline bool pb_read_bytes(PbReader* r, const char** data, size_t* size) {
  PbReader save = *r;
  uint64_t length;
  if (!pb_read_varint(r, &length) || length > pb_reader_left(r)) {
    *r = save;
    return false;
  }
  *data = r->p;
  *size = static_cast<size_t>(length);
  r->p += length;
  return true;
}

// A tag: a varint that fits 32 bits with a field number of at least 1.
inline bool pb_read_tag(PbReader* r, uint32_t* tag) {
  PbReader save = *r;
  uint64_t value;
  if (!pb_read_varint(r, &value) || value > 0xffffffffu || (value >> 3) == 0) {
    *r = save;
    return false;
  }
  *tag = static_cast<uint32_t>(value);
  return true;
}

// Skips the value that follows `tag` (already read). A group is skipped up
// to its matching end tag. False on truncation, an unknown wire type, a
// stray group end, a mismatched end or groups nested too deep.
bool pb_skip(PbReader* r, uint32_t tag);

// ------------------------------------------------------------ writer

// The allocator a writer uses, with lua_Alloc's contract (nsize 0 frees,
// may return null on failure). Null means the C library's realloc/free.
typedef void* (*PbAllocFn)(void* ud, void* ptr, size_t osize, size_t nsize);

struct PbWriter {
  char* data;   // null until the first byte
  size_t size;  // bytes written
  size_t cap;   // bytes allocated
  bool failed;  // an allocation failed: contents are incomplete
  PbAllocFn alloc;
  void* alloc_ud;
};

// An empty writer using `alloc` (may be null).
inline void pb_writer_init(PbWriter* w, PbAllocFn alloc = nullptr, void* ud = nullptr) {
  w->data = nullptr;
  w->size = w->cap = 0;
  w->failed = false;
  w->alloc = alloc;
  w->alloc_ud = ud;
}
// Frees the storage; the writer is empty and usable again. Idempotent.
void pb_writer_free(PbWriter* w);
// Forgets the contents but keeps the storage (for reuse); clears `failed`.
inline void pb_writer_reset(PbWriter* w) {
  w->size = 0;
  w->failed = false;
}

// Makes room for `extra` more bytes; returns a pointer to the free space or
// null (and sets `failed`) when memory is short. Once failed, a writer
// takes nothing more until reset.
char* pb_writer_grow(PbWriter* w, size_t extra);
inline char* pb_writer_reserve(PbWriter* w, size_t extra) {
  if (w->cap - w->size >= extra && !w->failed) return w->data + w->size;
  return pb_writer_grow(w, extra);
}

inline void pb_write_raw(PbWriter* w, const void* bytes, size_t size) {
  char* p = pb_writer_reserve(w, size);
  if (p == nullptr) return;
  if (size != 0) memcpy(p, bytes, size);
  w->size += size;
}

// Encodes a varint into `out` (at least 10 bytes); returns its length.
inline size_t pb_encode_varint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(static_cast<unsigned char>(v) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}
// Bytes a varint of `v` takes (1..10).
inline size_t pb_varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void pb_write_varint(PbWriter* w, uint64_t v) {
  char* p = pb_writer_reserve(w, 10);
  if (p == nullptr) return;
  w->size += pb_encode_varint(p, v);
}
// Negative 32-bit values go out sign-extended to 64 bits (10 bytes), as
// int32 fields require.
inline void pb_write_int32(PbWriter* w, int32_t v) {
  pb_write_varint(w, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline void pb_write_tag(PbWriter* w, uint32_t number, uint32_t wire_type) {
  pb_write_varint(w, pb_tag(number, wire_type));
}
inline void pb_write_fixed32(PbWriter* w, uint32_t v) {
  char* p = pb_writer_reserve(w, 4);
  if (p == nullptr) return;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
  w->size += 4;
}
inline void pb_write_fixed64(PbWriter* w, uint64_t v) {
  char* p = pb_writer_reserve(w, 8);
  if (p == nullptr) return;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
  w->size += 8;
}
inline void pb_write_float(PbWriter* w, float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  pb_write_fixed32(w, bits);
}
inline void pb_write_double(PbWriter* w, double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  pb_write_fixed64(w, bits);
}
// A length-delimited value: varint length, then the bytes.
inline void pb_write_bytes(PbWriter* w, const void* bytes, size_t size) {
  pb_write_varint(w, size);
  pb_write_raw(w, bytes, size);
}

// Nested values of unknown length: pb_write_begin_len reserves one byte for
// the length and returns the offset where the length goes; write the value,
// then pb_write_end_len(w, offset) stores the length of everything written
// since, moving the value forward when the length needs more than one byte.
// Pairs nest.
inline size_t pb_write_begin_len(PbWriter* w) {
  size_t offset = w->size;
  char* p = pb_writer_reserve(w, 1);
  if (p != nullptr) w->size += 1;
  return offset;
}
void pb_write_end_len(PbWriter* w, size_t offset);

// Inserts a varint of the length of w[offset, size) at `offset` (what
// buffer.pack's "#" does): bytes after `offset` move forward. offset > size
// is taken as size.
void pb_write_prefix_len(PbWriter* w, size_t offset);
