// Native crypto and compression routines: the bounds of the inflate loops and
// the shared bundle routines, called without Lua.
#include "modules/security/crypto_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "common/cipher.h"

namespace {

// A gzip member of `text` (window bits 15 + 16).
std::string gzip_of(const std::string& text) {
  // Zero-initialising the stream leaves the allocator fields null, so zlib uses its default
  // allocator.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case for a single Z_FINISH call; the extra 32 bytes are
  // headroom, so one deflate call must reach Z_STREAM_END.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out is the member's length; trimming drops the unused zero bytes.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// zlib_gunzip as a string; "<fail>" when it refuses.
std::string gunzip(const std::string& stream, int64_t size) {
  unsigned char* out = nullptr;
  // A negative result means refusal; on success out is a malloc'd buffer of n bytes that the
  // caller frees.
  long n = zlib_gunzip(bytes(stream), stream.size(), size, &out);
  if (n < 0) return "<fail>";
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  free(out);
  return result;
}

// The size argument is only a hint: 0 and a negative value still decode fully, a hint one below
// the true length (99999) is accepted, and two below (99998) is refused.
TEST(Gunzip, GrowsUntilTheStreamEnds) {
  std::string text(100000, 'a');
  std::string gz = gzip_of(text);
  // A ratio above 100 forces the output buffer to grow many times before the stream ends.
  ASSERT_GT(text.size(), 100 * gz.size());  // many growth passes
  EXPECT_EQ(gunzip(gz, 0), text);
  EXPECT_EQ(gunzip(gz, -7), text);
  EXPECT_EQ(gunzip(gz, static_cast<int64_t>(text.size()) - 1), text);
  EXPECT_EQ(gunzip(gz, static_cast<int64_t>(text.size()) - 2), "<fail>");
}

// None of these inputs ends as a gzip member with data: cut at various points, a zlib-wrapped
// stream, or a complete member of zero bytes; each must give a failure with either hint, not
// partial output.
TEST(Gunzip, StreamsThatNeverEndStopWithAFailure) {
  std::string gz = gzip_of(std::string(5000, 'b'));
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty input", ""},
      {"header only", gz.substr(0, 10)},
      {"truncated body", gz.substr(0, gz.size() / 2)},
      {"missing trailer", gz.substr(0, gz.size() - 8)},
      {"zlib stream", std::string("\x78\xda\x4b\x04\x00\x00\x62\x00\x62", 9)},
      {"empty member", gzip_of("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gunzip(c.input, 0), "<fail>") << c.name;
    EXPECT_EQ(gunzip(c.input, 100), "<fail>") << c.name;
  }
}

// The output room is the expected size plus one: for the 26-byte text, sizes 31, 26 and 25 (room
// 26) all decode, while 24 (room 25) fails.
TEST(ZlibUnzip, RoomIsExpectedSizePlusOne) {
  std::string text = "hello, hello, hello, hello";
  unsigned char z[128];
  long n = zlib_zip(bytes(text), text.size(), z, sizeof z);
  ASSERT_GT(n, 0);
  for (size_t size : {text.size() + 5, text.size(), text.size() - 1}) {
    unsigned char* out = nullptr;
    ASSERT_EQ(zlib_unzip(z, static_cast<size_t>(n), size, &out), static_cast<long>(text.size()))
        << size;
    EXPECT_EQ(memcmp(out, text.data(), text.size()), 0);
    free(out);
  }
  unsigned char* out = nullptr;
  EXPECT_EQ(zlib_unzip(z, static_cast<size_t>(n), text.size() - 2, &out), -1);
  // A stream one byte short of its end also fails, even with enough room.
  EXPECT_EQ(zlib_unzip(z, static_cast<size_t>(n) - 1, text.size(), &out), -1);
}

// Encrypting 32 bytes needs a 48-byte buffer (a full padding block, see the sizes table);
// decrypting just the first 32 bytes recovers the text, zero bytes succeed, and 31 bytes, not
// whole blocks, fail.
TEST(Aes, SharedEcbDecryptMatchesEncrypt) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string text = "thirty-two bytes of plain text!!";
  unsigned char cipher[48];
  ASSERT_EQ(aes_encrypt(bytes(text), text.size(), key, AesMode::kEcb, cipher), 0);
  unsigned char plain[32];
  ASSERT_EQ(aes_ecb_decrypt(cipher, 32, key, plain), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 32), text);
  EXPECT_EQ(aes_ecb_decrypt(cipher, 0, key, plain), 0);
  EXPECT_EQ(aes_ecb_decrypt(cipher, 31, key, plain), -1);
  EXPECT_EQ(aes_encrypt(bytes(text), text.size(), key, AesMode::kUnknown, cipher), -1);
}

TEST(Aes, SizesAndModeNames) {
  const struct {
    size_t n, padded, buffer;
  } sizes[] = {{0, 0, 16}, {1, 16, 16}, {15, 16, 16}, {16, 16, 32}, {17, 32, 32}};
  for (const auto& s : sizes) {
    EXPECT_EQ(aes_padded_length(s.n), s.padded) << s.n;
    EXPECT_EQ(aes_encrypt_buffer_size(s.n), s.buffer) << s.n;
  }
  // Names match case-sensitively and over the whole given length, so "ecb" followed by a NUL and
  // more bytes is unknown.
  EXPECT_EQ(aes_mode_from_name("ecb", 3), AesMode::kEcb);
  EXPECT_EQ(aes_mode_from_name("cbc", 3), AesMode::kCbc);
  EXPECT_EQ(aes_mode_from_name("CBC", 3), AesMode::kUnknown);
  EXPECT_EQ(aes_mode_from_name("ecb\0x", 5), AesMode::kUnknown);
}

}  // namespace
