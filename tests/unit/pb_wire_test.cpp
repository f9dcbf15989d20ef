// The wire reader and writer under pb's loader, codec and sub-modules:
// varints at their edges, truncated and overlong input, skipping (groups
// included), nested lengths that outgrow their reserved byte, and a writer
// whose allocator refuses.
#include "modules/protobuf/pb_wire.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Builds the string from the writer's data pointer and size, so the comparison covers exactly the
// bytes written.
std::string written(const PbWriter& w) { return std::string(w.data, w.size); }

TEST(PbWire, VarintsRoundTripAtTheirEdges) {
  // These values sit on varint length boundaries: 127 is the last one-byte value and 128 the first
  // two-byte one, 16383 and 16384 split two and three bytes, and both 1<<63 and ~0 need ten bytes
  // at seven bits per byte.
  const uint64_t cases[] = {0, 1, 127, 128, 300, 16383, 16384, 0xffffffffu, 1ull << 63, ~0ull};
  for (uint64_t v : cases) {
    PbWriter w;
    pb_writer_init(&w);
    pb_write_varint(&w, v);
    // The written length must match what pb_varint_size predicts, so size planning and writing
    // agree.
    EXPECT_EQ(w.size, pb_varint_size(v)) << v;
    PbReader r = pb_reader_init(w.data, w.size);
    uint64_t back = 0;
    EXPECT_TRUE(pb_read_varint(&r, &back)) << v;
    EXPECT_EQ(back, v);
    // After one read the reader must be at the end, so the varint consumed exactly the bytes
    // written.
    EXPECT_TRUE(pb_reader_done(&r)) << v;
    pb_writer_free(&w);
  }
}

TEST(PbWire, MalformedInputIsRefusedWithTheCursorKept) {
  struct Case {
    const char* what;
    std::string bytes;
    // A plain function pointer: each lambda below captures nothing, so it converts to this type.
    bool (*read)(PbReader*);
  };
  auto varint = [](PbReader* r) {
    uint64_t v;
    return pb_read_varint(r, &v);
  };
  auto fixed32 = [](PbReader* r) {
    uint32_t v;
    return pb_read_fixed32(r, &v);
  };
  auto fixed64 = [](PbReader* r) {
    uint64_t v;
    return pb_read_fixed64(r, &v);
  };
  auto bytes = [](PbReader* r) {
    const char* d;
    size_t n;
    return pb_read_bytes(r, &d, &n);
  };
  auto tag = [](PbReader* r) {
    uint32_t t;
    return pb_read_tag(r, &t);
  };
  // Hands pb_skip the start tag of a group for field 1 as if it had just been read, so pb_skip
  // then looks for the matching end.
  auto skip_group = [](PbReader* r) { return pb_skip(r, pb_tag(1, kPbWireGroupStart)); };
  // Some traces: 0x80 0x80 0x80 0x80 0x10 carries 0x10 shifted by 28 bits, which is 2^32 and too
  // wide for a tag. 0x14 is field 2 with wire type 4, an end that does not match field 1. 0x08
  // 0x01 is a complete varint field followed by the end of the data, with no end tag.
  const Case cases[] = {
      {"empty varint", "", varint},
      {"varint cut short", "\xff\xff", varint},
      {"varint of 11 bytes", std::string(10, '\xff') + "\x01", varint},
      {"fixed32 of 3 bytes", "\x01\x02\x03", fixed32},
      {"fixed64 of 7 bytes", "1234567", fixed64},
      {"length past the end",
       "\x05"
       "abc",
       bytes},
      {"length cut short", "\x80", bytes},
      {"tag of field 0", std::string("\x00", 1), tag},
      {"tag over 32 bits", "\x80\x80\x80\x80\x10", tag},
      {"group without its end", "\x08\x01", skip_group},
      {"group closed by another number", "\x14", skip_group},
  };
  for (const Case& c : cases) {
    PbReader r = pb_reader_init(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(c.read(&r)) << c.what;
    // Each failed read must leave the cursor where it started.
    EXPECT_EQ(r.p, c.bytes.data()) << c.what;
  }
}

TEST(PbWire, SkipsEveryWireTypeAndNestedGroups) {
  // field 1 varint, 2 fixed64, 3 bytes, 4 a group holding a group, 5 fixed32
  const std::string message = std::string("\x08\x96\x01", 3) + "\x11" + "12345678" + "\x1a\x02hi" +
                              "\x23\x2b\x08\x01\x2c\x24" + "\x2d" + "1234";
  PbReader r = pb_reader_init(message.data(), message.size());
  int fields = 0;
  uint32_t t;
  // Bytes traced: 0x23 opens group 4, 0x2b opens group 5 inside it, 0x2c and 0x24 close them.
  // pb_skip on the field 4 tag consumes the whole nested group, so only five top-level tags are
  // counted.
  while (pb_read_tag(&r, &t)) {
    ASSERT_TRUE(pb_skip(&r, t)) << "field " << pb_tag_number(t);
    ++fields;
  }
  EXPECT_EQ(fields, 5);
  EXPECT_TRUE(pb_reader_done(&r));
  // 0x0c is field 1 with wire type 4, a group end with no start.
  PbReader stray = pb_reader_init("\x0c", 1);
  ASSERT_TRUE(pb_read_tag(&stray, &t));
  EXPECT_FALSE(pb_skip(&stray, t)) << "a group end without a start";
}

TEST(PbWire, NestedLengthsMoveTheirContentWhenTheyOutgrowOneByte) {
  PbWriter w;
  pb_writer_init(&w);
  // pb_write_begin_len reserves a length slot and returns its position; each end call fills its
  // own slot. The inner one is closed first, so the outer length includes the inner prefix after
  // it has grown.
  size_t outer = pb_write_begin_len(&w);
  size_t inner = pb_write_begin_len(&w);
  std::string payload(200, 'x');
  pb_write_raw(&w, payload.data(), payload.size());
  pb_write_end_len(&w, inner);  // 200: two bytes
  pb_write_end_len(&w, outer);  // 202: two bytes
  // Traced: 200 is varint 0xc8 0x01. The outer length is 2 + 200 = 202, which is 0xca 0x01.
  EXPECT_EQ(written(w), std::string("\xca\x01\xc8\x01", 4) + payload);
  pb_writer_reset(&w);
  pb_write_raw(&w, "ab", 2);
  // Inserts at position 1 the length of what follows it. "ab" holds one byte after position 1, so
  // it becomes "a", 0x01, "b".
  pb_write_prefix_len(&w, 1);
  EXPECT_EQ(written(w), std::string("a\x01"
                                    "b",
                                    3));
  // -1 is sign-extended to 64 bits, so the varint has all ten bytes.
  pb_write_int32(&w, -1);
  EXPECT_EQ(w.size, 3u + 10u) << "negative int32 goes out as 10 bytes";
  pb_writer_free(&w);
  // The second free must do nothing more, and the data pointer must stay null.
  pb_writer_free(&w);  // idempotent
  EXPECT_EQ(w.data, nullptr);
}

// An allocator that gives `left` allocations, then refuses.
void* limited(void* ud, void* ptr, size_t, size_t nsize) {
  int* left = static_cast<int*>(ud);
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  // Post-decrement: left = 1 lets exactly one growing call through. Frees (nsize 0) return before
  // the count.
  if ((*left)-- <= 0) return nullptr;
  return realloc(ptr, nsize);
}

TEST(PbWire, AWriterThatCannotGrowFailsOnceAndStaysFailed) {
  int left = 1;
  PbWriter w;
  pb_writer_init(&w, limited, &left);
  std::string big(1000, 'y');
  pb_write_raw(&w, "z", 1);
  EXPECT_FALSE(w.failed);
  // The one allowed allocation has been used. This larger write needs another, which is refused,
  // so the writer is marked failed.
  pb_write_raw(&w, big.data(), big.size());
  EXPECT_TRUE(w.failed);
  size_t size = w.size;
  // Once failed, the writer drops later writes and the size stays as it was.
  pb_write_varint(&w, 5);
  EXPECT_EQ(w.size, size) << "nothing more is written";
  pb_writer_free(&w);
  // Freeing also clears the failed flag.
  EXPECT_FALSE(w.failed);
}

TEST(PbWire, ZigzagMapsSmallMagnitudesToSmallNumbers) {
  // Traced: n >= 0 maps to 2n and negative n to -2n-1, so -1 gives 1 and 1 gives 2. INT32_MIN
  // gives the largest 32-bit value, and 0xfffffffe, being even, decodes to its half, INT32_MAX.
  EXPECT_EQ(pb_zigzag32(0), 0u);
  EXPECT_EQ(pb_zigzag32(-1), 1u);
  EXPECT_EQ(pb_zigzag32(1), 2u);
  EXPECT_EQ(pb_zigzag32(INT32_MIN), 0xffffffffu);
  EXPECT_EQ(pb_unzigzag32(0xfffffffeu), INT32_MAX);
  EXPECT_EQ(pb_zigzag64(INT64_MIN), ~0ull);
  EXPECT_EQ(pb_unzigzag64(pb_zigzag64(-123456789012345)), -123456789012345);
}

}  // namespace
