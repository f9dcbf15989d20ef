/*
 * Two independent, stateless helpers: AES-128 ECB decryption with mbed TLS, one 16-byte block per
 * call, and a one-shot zlib inflate into a newly allocated buffer. For the bundle layout the
 * ciphertext is decrypted first and the resulting zlib stream inflated.
 */
#include "common/cipher.h"

#include <mbedtls/aes.h>
#include <stdlib.h>
#include <zlib.h>

#include <climits>

int aes_ecb_decrypt(const unsigned char* input, size_t length, const unsigned char* key,
                    unsigned char* output) {
  // Checked before any key schedule; a length of 0 runs no block and returns 0.
  if (length % 16 != 0) return -1;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int result = 0;
  if (mbedtls_aes_setkey_dec(&aes, key, 128) != 0) {
    result = -1;
  } else {
    for (size_t offset = 0; offset < length; offset += 16) {
      if (mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, input + offset, output + offset) != 0) {
        result = -1;
        break;
      }
    }
  }
  // Reached on every path, including a failed key schedule, so the context is always released.
  mbedtls_aes_free(&aes);
  return result;
}

long zlib_unzip(const unsigned char* input, size_t input_length, size_t expected_size,
                unsigned char** output) {
  // zlib counts in 32-bit units; anything larger cannot be one inflate call.
  if (expected_size >= UINT_MAX || input_length > UINT_MAX) return -1;
  // The room is expected_size + 1, so expected_size 0 still allocates; a stream that inflates to
  // more than that cannot reach Z_STREAM_END in this one call and is refused.
  unsigned char* buffer = static_cast<unsigned char*>(malloc(expected_size + 1));
  if (buffer == nullptr) return -1;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    free(buffer);
    return -1;
  }
  stream.next_in = const_cast<unsigned char*>(input);
  stream.avail_in = static_cast<uInt>(input_length);
  stream.next_out = buffer;
  stream.avail_out = static_cast<uInt>(expected_size + 1);
  int status = inflate(&stream, Z_FINISH);
  long produced = static_cast<long>(stream.total_out);
  // Success needs the end marker, no input left over after the stream, and at least one output
  // byte, so an empty stream fails.
  bool ok = status == Z_STREAM_END && stream.avail_in == 0 && produced > 0;
  inflateEnd(&stream);
  if (!ok) {
    free(buffer);
    return -1;
  }
  *output = buffer;
  return produced;
}
