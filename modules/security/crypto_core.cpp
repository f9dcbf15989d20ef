// Native work behind c.crypto on mbed TLS and zlib (see crypto_core.h).
#include "modules/security/crypto_core.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>

#include "common/cipher.h"

namespace {

// Every CBC call starts from this vector; chaining never continues across
// calls, so equal inputs give equal ciphertexts (peers rely on it).
const unsigned char kFixedIv[kAesBlockSize] = {'2', '0', '1', '6', '0', '7', '2', '3',
                                               'E', 'E', 'E', 'E', 'E', 'E', 'E', 'E'};

constexpr size_t kFileChunk = 512;

// mbed TLS contexts freed on every path.
struct AesContext {
  mbedtls_aes_context ctx;
  AesContext() { mbedtls_aes_init(&ctx); }
  ~AesContext() { mbedtls_aes_free(&ctx); }
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;
};

struct GcmContext {
  mbedtls_gcm_context ctx;
  GcmContext() { mbedtls_gcm_init(&ctx); }
  ~GcmContext() { mbedtls_gcm_free(&ctx); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;
};

struct Md5Context {
  mbedtls_md5_context ctx;
  Md5Context() { mbedtls_md5_init(&ctx); }
  ~Md5Context() { mbedtls_md5_free(&ctx); }
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;
};

// One block-wise ECB pass in either direction.
int aes_ecb_blocks(mbedtls_aes_context* ctx, int mode, const unsigned char* in, size_t n,
                   unsigned char* out) {
  for (size_t offset = 0; offset < n; offset += kAesBlockSize) {
    if (mbedtls_aes_crypt_ecb(ctx, mode, in + offset, out + offset) != 0) return -1;
  }
  return 0;
}

// Zero padding of the last partial block, continuing the chosen mode.
int aes_encrypt_tail(mbedtls_aes_context* ctx, AesMode mode, const unsigned char* tail, size_t r,
                     unsigned char* iv, unsigned char* out) {
  unsigned char block[kAesBlockSize] = {0};
  memcpy(block, tail, r);
  if (mode == AesMode::kEcb) {
    return mbedtls_aes_crypt_ecb(ctx, MBEDTLS_AES_ENCRYPT, block, out) == 0 ? 0 : -1;
  }
  return mbedtls_aes_crypt_cbc(ctx, MBEDTLS_AES_ENCRYPT, kAesBlockSize, iv, block, out) == 0 ? 0
                                                                                             : -1;
}

}  // namespace

// ---------------------------------------------------------------- AES

AesMode aes_mode_from_name(const char* name, size_t length) {
  if (length == 3 && memcmp(name, "ecb", 3) == 0) return AesMode::kEcb;
  if (length == 3 && memcmp(name, "cbc", 3) == 0) return AesMode::kCbc;
  return AesMode::kUnknown;
}

size_t aes_padded_length(size_t n) {
  size_t r = n % kAesBlockSize;
  return r == 0 ? n : n + (kAesBlockSize - r);
}

size_t aes_encrypt_buffer_size(size_t n) { return n + kAesBlockSize - n % kAesBlockSize; }

int aes_encrypt(const unsigned char* data, size_t n, const unsigned char* key, AesMode mode,
                unsigned char* output) {
  if (mode == AesMode::kUnknown) return -1;
  AesContext aes;
  if (mbedtls_aes_setkey_enc(&aes.ctx, key, 128) != 0) return -1;
  size_t whole = n - n % kAesBlockSize;
  unsigned char iv[kAesBlockSize];
  memcpy(iv, kFixedIv, sizeof iv);
  int status = 0;
  if (mode == AesMode::kEcb) {
    status = aes_ecb_blocks(&aes.ctx, MBEDTLS_AES_ENCRYPT, data, whole, output);
  } else if (whole > 0) {
    status =
        mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_ENCRYPT, whole, iv, data, output) == 0 ? 0 : -1;
  }
  if (status == 0 && whole < n) {
    status = aes_encrypt_tail(&aes.ctx, mode, data + whole, n - whole, iv, output + whole);
  }
  return status;
}

int aes_decrypt(const unsigned char* data, size_t n, const unsigned char* key, AesMode mode,
                unsigned char* output) {
  if (n % kAesBlockSize != 0 || mode == AesMode::kUnknown) return -1;
  if (mode == AesMode::kEcb) {
    // Shared with the bundle decoder: one routine decides what ECB means.
    return aes_ecb_decrypt(data, n, key, output);
  }
  AesContext aes;
  if (mbedtls_aes_setkey_dec(&aes.ctx, key, 128) != 0) return -1;
  if (n == 0) return 0;
  unsigned char iv[kAesBlockSize];
  memcpy(iv, kFixedIv, sizeof iv);
  return mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_DECRYPT, n, iv, data, output) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- GCM

int gcm_crypt(bool encrypt, const GcmInput& in, unsigned char* output, unsigned char* tag) {
  // The library takes the key size in bits as an unsigned int; a huge length
  // must not wrap around into a valid size.
  if (in.key_length > 32) return -1;
  GcmContext gcm;
  if (mbedtls_gcm_setkey(&gcm.ctx, MBEDTLS_CIPHER_ID_AES, in.key,
                         static_cast<unsigned int>(in.key_length * 8)) != 0) {
    return -1;
  }
  int mode = encrypt ? MBEDTLS_GCM_ENCRYPT : MBEDTLS_GCM_DECRYPT;
  int status = mbedtls_gcm_crypt_and_tag(&gcm.ctx, mode, in.data_length, in.iv, in.iv_length,
                                         in.aad, in.aad_length, in.data, output, kGcmTagSize, tag);
  return status == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- digests

int digest_md5(const unsigned char* data, size_t n, unsigned char* out) {
  return mbedtls_md5_ret(data, n, out) == 0 ? 0 : -1;
}

int digest_sha1(const unsigned char* data, size_t n, unsigned char* out) {
  return mbedtls_sha1_ret(data, n, out) == 0 ? 0 : -1;
}

void digest_md5_file(const char* path, unsigned char* out) {
  memset(out, 0, kMd5Size);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Md5Context md5;
  mbedtls_md5_starts_ret(&md5.ctx);
  unsigned char chunk[kFileChunk];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or an error: digest what was read
    mbedtls_md5_update_ret(&md5.ctx, chunk, static_cast<size_t>(got));
  }
  mbedtls_md5_finish_ret(&md5.ctx, out);
  close(fd);
}

namespace {

// The names the application may use. The library's registry knows more
// (MD2 and MD4 among them), which must not become reachable through it.
const mbedtls_md_info_t* md_by_name(const char* name) {
  static const char* const kNames[] = {"MD5",    "RIPEMD160", "SHA1",   "SHA",
                                       "SHA224", "SHA256",    "SHA384", "SHA512"};
  for (const char* known : kNames) {
    if (strcmp(name, known) == 0) return mbedtls_md_info_from_string(name);
  }
  return nullptr;
}

}  // namespace

size_t digest_size_by_name(const char* name) {
  const mbedtls_md_info_t* md = md_by_name(name);
  return md == nullptr ? 0 : mbedtls_md_get_size(md);
}

int hmac_by_name(const char* name, const unsigned char* msg, size_t msg_length,
                 const unsigned char* key, size_t key_length, unsigned char* out) {
  const mbedtls_md_info_t* md = md_by_name(name);
  if (md == nullptr) return -1;
  return mbedtls_md_hmac(md, key, key_length, msg, msg_length, out) == 0 ? 0 : -1;
}

int hkdf_extract_by_name(const char* name, const unsigned char* salt, size_t salt_length,
                         const unsigned char* ikm, size_t ikm_length, unsigned char* out) {
  const mbedtls_md_info_t* md = md_by_name(name);
  if (md == nullptr) return -1;
  return mbedtls_hkdf_extract(md, salt, salt_length, ikm, ikm_length, out) == 0 ? 0 : -1;
}

int hkdf_expand_by_name(const char* name, const unsigned char* prk, size_t prk_length,
                        const unsigned char* info, size_t info_length, unsigned char* out,
                        size_t length) {
  const mbedtls_md_info_t* md = md_by_name(name);
  if (md == nullptr) return -1;
  return mbedtls_hkdf_expand(md, prk, prk_length, info, info_length, out, length) == 0 ? 0 : -1;
}

int hkdf_by_name(const char* name, const unsigned char* salt, size_t salt_length,
                 const unsigned char* ikm, size_t ikm_length, const unsigned char* info,
                 size_t info_length, unsigned char* out, size_t length) {
  const mbedtls_md_info_t* md = md_by_name(name);
  if (md == nullptr) return -1;
  return mbedtls_hkdf(md, salt, salt_length, ikm, ikm_length, info, info_length, out, length) == 0
             ? 0
             : -1;
}

bool hkdf_length_allowed(const char* name, size_t length) {
  size_t size = digest_size_by_name(name);
  return size > 0 && length <= 255 * size;
}

// ---------------------------------------------------------------- zlib

long zlib_zip(const unsigned char* data, size_t n, unsigned char* output, size_t capacity) {
  // One deflate call addresses at most 32-bit counts.
  if (n > UINT_MAX || capacity > UINT_MAX) return -1;
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) {
    printf("deflateInit error");
    fflush(stdout);
    return -1;
  }
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(n);
  stream.next_out = output;
  stream.avail_out = static_cast<uInt>(capacity);
  int status = deflate(&stream, Z_FINISH);
  bool done = status == Z_STREAM_END && stream.avail_in == 0;
  long produced = static_cast<long>(capacity - stream.avail_out);
  deflateEnd(&stream);
  if (!done) {
    printf("deflate error(%d)", status);
    fflush(stdout);
    return -1;
  }
  return produced;
}

namespace {

// Room for `capacity` bytes with the produced ones kept. realloc rather than
// a fresh buffer and a copy: large blocks are moved by remapping, not
// copied, and the bytes behind the produced ones are never read.
unsigned char* grow_buffer(unsigned char* old, size_t capacity) {
  void* grown = realloc(old, capacity == 0 ? 1 : capacity);
  if (grown == nullptr) free(old);
  return static_cast<unsigned char*>(grown);
}

}  // namespace

long zlib_gunzip(const unsigned char* input, size_t input_length, int64_t expected_size,
                 unsigned char** output) {
  bool known = expected_size > 0;
  if (input_length > UINT_MAX || (known && static_cast<uint64_t>(expected_size) >= UINT_MAX)) {
    return -1;
  }
  uint64_t capacity =
      known ? static_cast<uint64_t>(expected_size) + 1 : 3 * static_cast<uint64_t>(input_length);
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return -1;
  stream.next_in = const_cast<unsigned char*>(input);
  stream.avail_in = static_cast<uInt>(input_length);

  unsigned char* buffer = nullptr;
  size_t produced = 0;
  bool ok = false;
  for (;;) {
    if (capacity > UINT_MAX) break;  // beyond what one pass can address
    buffer = grow_buffer(buffer, static_cast<size_t>(capacity));
    if (buffer == nullptr) break;
    stream.next_out = buffer + produced;
    stream.avail_out = static_cast<uInt>(capacity - produced);
    uLong before = stream.total_out;
    int status = inflate(&stream, Z_FINISH);
    produced = static_cast<size_t>(stream.total_out);
    if (status == Z_STREAM_END) {
      ok = produced > 0;
      break;
    }
    // Out of room: only an unknown size may grow, and only while inflate
    // still makes progress (a truncated stream would never end).
    if (status != Z_BUF_ERROR || known || stream.total_out == before) break;
    // Doubling keeps the copying linear in the output: growing by the input
    // length took quadratic time on highly compressed streams.
    if (capacity >= UINT_MAX) break;
    capacity = capacity * 2 > UINT_MAX ? UINT_MAX : capacity * 2;
  }
  inflateEnd(&stream);
  if (!ok) {
    free(buffer);
    return -1;
  }
  *output = buffer;
  return static_cast<long>(produced);
}
