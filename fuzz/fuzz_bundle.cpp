// Script bundle decoding: header check, AES-128-ECB, inflate. The first byte
// chooses how the rest is used:
//   0: a whole "init.bin" as read from disk (header as given);
//   1: a header whose file length is fixed up, then the payload as given
//      (reaches decryption and inflate with arbitrary ciphertext);
//   2: a zlib stream (plus a 4-byte claimed length) encrypted with the real
//      key, so that inflate sees the fuzzer's bytes.
#include <mbedtls/aes.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "common/bundle.h"
#include "common/bundle_format.h"

namespace {

void decode_whole(const unsigned char* bytes, size_t size) {
  if (!is_script_bundle(bytes, size)) return;
  BundleHeader header = bundle_header_read(bytes);
  size_t chunk_length = 0;
  unsigned char* chunk =
      decode_bundle(header, bytes + kBundleHeaderSize, size - kBundleHeaderSize, &chunk_length);
  if (chunk != nullptr) {
    // The whole claimed length must be there and initialised.
    if (chunk_length != header.uncompressed_length) abort();
    volatile unsigned char sink = 0;
    for (size_t i = 0; i < chunk_length; ++i) sink = sink ^ chunk[i];
    free(chunk);
  }
}

void encrypt_payload(const unsigned char key_tail[4], std::vector<unsigned char>* payload) {
  unsigned char key[kBundleKeySize];
  bundle_make_key(key_tail, key);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key, 128);
  for (size_t at = 0; at < payload->size(); at += kBundleBlockSize) {
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, payload->data() + at, payload->data() + at);
  }
  mbedtls_aes_free(&aes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    decode_whole(data, size);
    return 0;
  }
  if (mode == 1) {
    if (size < kBundleHeaderSize) return 0;
    std::vector<unsigned char> file(data, data + size);
    bundle_put_u32(file.data(), kBundleMagic);
    bundle_put_u32(file.data() + 4, static_cast<uint32_t>(file.size()));
    decode_whole(file.data(), file.size());
    return 0;
  }
  // mode 2: claimed length, then the zlib stream.
  if (size < 4) return 0;
  uint32_t claimed = bundle_get_u32(data) % (1u << 20);
  std::vector<unsigned char> payload(data + 4, data + size);
  size_t stream_length = payload.size();
  payload.resize((payload.size() + kBundleBlockSize - 1) / kBundleBlockSize * kBundleBlockSize);
  const unsigned char key_tail[4] = {1, 2, 3, 4};
  encrypt_payload(key_tail, &payload);
  std::vector<unsigned char> file(kBundleHeaderSize);
  BundleHeader header{kBundleMagic,
                      static_cast<uint32_t>(kBundleHeaderSize + payload.size()),
                      static_cast<uint32_t>(stream_length),
                      claimed,
                      {0, 0, 0, 1},
                      {key_tail[0], key_tail[1], key_tail[2], key_tail[3]}};
  bundle_header_write(header, file.data());
  file.insert(file.end(), payload.begin(), payload.end());
  decode_whole(file.data(), file.size());
  return 0;
}
