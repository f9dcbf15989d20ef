// Script bundle decoding: AES-128-ECB with the bundle key, then one zlib
// stream. Failures are silent here; engine creation reports them.
#include "common/bundle.h"

#include <stdlib.h>

#include <cstdint>

#include "common/cipher.h"

namespace {

// Deflate never expands better than about 1032:1, so a larger claim cannot
// be met and is refused before anything that size is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;

}  // namespace

unsigned char* decode_bundle(const BundleHeader& header, const unsigned char* payload,
                             size_t payload_length, size_t* chunk_length) {
  if (header.compressed_length > payload_length) return nullptr;
  if (header.uncompressed_length >
      uint64_t{header.compressed_length} * kMaxInflateRatio + kInflateSlack) {
    return nullptr;
  }
  unsigned char key[kBundleKeySize];
  bundle_make_key(header.key_tail, key);
  unsigned char* plain =
      static_cast<unsigned char*>(malloc(payload_length > 0 ? payload_length : 1));
  if (plain == nullptr) return nullptr;
  if (aes_ecb_decrypt(payload, payload_length, key, plain) != 0) {
    free(plain);
    return nullptr;
  }
  unsigned char* chunk = nullptr;
  long produced = zlib_unzip(plain, header.compressed_length, header.uncompressed_length, &chunk);
  free(plain);
  if (produced < 0) return nullptr;
  // A short stream would leave the rest of the chunk uninitialised.
  if (static_cast<uint64_t>(produced) < header.uncompressed_length) {
    free(chunk);
    return nullptr;
  }
  *chunk_length = header.uncompressed_length;
  return chunk;
}
