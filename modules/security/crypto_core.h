// Native work behind c.crypto: digests, HMAC/HKDF by digest name, AES-128
// ECB/CBC with zero padding and the fixed IV, AES-GCM, deflate and gzip
// inflate. No Lua here; every routine keeps its contexts on its own stack
// and frees them before returning, so it may run on any thread.
// Routines return 0 (or a length) on success and -1 on failure; they log
// nothing: the Lua binding reports under its own tag.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kAesBlockSize = 16;
constexpr size_t kMd5Size = 16;
constexpr size_t kSha1Size = 20;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kMaxDigestSize = 64;

enum class AesMode { kEcb, kCbc, kUnknown };

// "ecb" or "cbc" (exact, case-sensitive, whole text); anything else kUnknown.
AesMode aes_mode_from_name(const char* name, size_t length);

// Ciphertext length for n plaintext bytes: n rounded up to whole blocks.
size_t aes_padded_length(size_t n);

// Output buffer size encrypt uses: one block more than the whole blocks of n.
size_t aes_encrypt_buffer_size(size_t n);

// AES-128 with the first 16 bytes of `key`; zero padding of a last partial
// block. `output` holds aes_padded_length(n) bytes. -1 on an unknown mode or
// a refused key schedule.
[[nodiscard]] int aes_encrypt(const unsigned char* data, size_t n, const unsigned char* key,
                              AesMode mode, unsigned char* output);

// Inverse of aes_encrypt for n a multiple of 16 (no padding removed);
// `output` holds n bytes. -1 on a bad length, unknown mode or key failure.
[[nodiscard]] int aes_decrypt(const unsigned char* data, size_t n, const unsigned char* key,
                              AesMode mode, unsigned char* output);

struct GcmInput {
  const unsigned char* data;
  size_t data_length;
  const unsigned char* key;
  size_t key_length;  // 16, 24 or 32
  const unsigned char* iv;
  size_t iv_length;  // non-zero
  const unsigned char* aad;
  size_t aad_length;
};

// One-shot GCM; `output` holds data_length bytes, `tag` kGcmTagSize. When
// decrypting the tag is the one computed over the given ciphertext; the
// caller compares it. -1 when the library refuses key or IV.
[[nodiscard]] int gcm_crypt(bool encrypt, const GcmInput& in, unsigned char* output,
                            unsigned char* tag);

[[nodiscard]] int digest_md5(const unsigned char* data, size_t n, unsigned char* out);
[[nodiscard]] int digest_sha1(const unsigned char* data, size_t n, unsigned char* out);

// MD5 of a file's contents read in 512-byte chunks. Always fills `out`: 16
// zero bytes when the file cannot be opened, the digest of what was read
// before a read error otherwise.
void digest_md5_file(const char* path, unsigned char* out);

// Size of the digest named `name`, or 0 for any name but "MD5",
// "RIPEMD160", "SHA1", "SHA", "SHA224", "SHA256", "SHA384" and "SHA512"
// (exact case). The *_by_name functions below take the same names only.
size_t digest_size_by_name(const char* name);

// HMAC of msg under key into `out` (digest_size_by_name bytes).
[[nodiscard]] int hmac_by_name(const char* name, const unsigned char* msg, size_t msg_length,
                               const unsigned char* key, size_t key_length, unsigned char* out);

// RFC 5869 Extract into `out` (digest size bytes).
[[nodiscard]] int hkdf_extract_by_name(const char* name, const unsigned char* salt,
                                       size_t salt_length, const unsigned char* ikm,
                                       size_t ikm_length, unsigned char* out);

// RFC 5869 Expand of `length` bytes into `out`. -1 when the key is shorter
// than the digest or length exceeds 255 digests.
[[nodiscard]] int hkdf_expand_by_name(const char* name, const unsigned char* prk, size_t prk_length,
                                      const unsigned char* info, size_t info_length,
                                      unsigned char* out, size_t length);

// Extract then Expand.
[[nodiscard]] int hkdf_by_name(const char* name, const unsigned char* salt, size_t salt_length,
                               const unsigned char* ikm, size_t ikm_length,
                               const unsigned char* info, size_t info_length, unsigned char* out,
                               size_t length);

// True when hkdf_*_by_name could produce `length` bytes with this digest;
// lets a caller refuse before allocating.
bool hkdf_length_allowed(const char* name, size_t length);

// One deflate pass (level 9, zlib wrapper) into `output` of `capacity`
// bytes. Returns the stream length, or -1 after printing "deflateInit
// error" / "deflate error(%d)" on standard output.
[[nodiscard]] long zlib_zip(const unsigned char* data, size_t n, unsigned char* output,
                            size_t capacity);

// Inflates the first gzip member of `input` into a new malloc'd buffer
// (*output, freed by the caller). expected_size > 0 fixes the room at
// expected_size + 1 bytes; otherwise the room starts at 3 x the input and
// doubles while inflate runs out of space, as long as each pass produces
// output. Returns the bytes produced (> 0) or -1.
[[nodiscard]] long zlib_gunzip(const unsigned char* input, size_t input_length,
                               int64_t expected_size, unsigned char** output);
