// Native AES-128-ECB decryption and zlib inflate shared by the script bundle
// decoder and c.crypto. No Lua here.
#pragma once

#include <cstddef>

// Decrypts `length` bytes block by block (no padding removed) with a 16-byte
// key into `output` (room for `length` bytes). -1 when length is not a
// multiple of 16 or the key schedule fails; length 0 succeeds.
[[nodiscard]] int aes_ecb_decrypt(const unsigned char* input, size_t length,
                                  const unsigned char* key, unsigned char* output);

// Inflates one zlib stream (one inflate call with Z_FINISH) into a new
// malloc'd buffer of expected_size + 1 bytes stored in *output. Returns the
// bytes produced, or -1 (buffer freed) unless the stream ended, all input was
// consumed and at least one byte came out.
[[nodiscard]] long zlib_unzip(const unsigned char* input, size_t input_length, size_t expected_size,
                              unsigned char** output);
