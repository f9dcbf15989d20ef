// Bundle encoding for the packer: zlib at level 9, zero padding, AES-ECB.
#include "tools/bundle_pack.h"

#include <mbedtls/aes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>

#include "common/bundle_format.h"

namespace {

// Sizes out to compressBound first so compress2 always has room for the worst case, then shrinks
// it to the length compress2 reports back through size; 0 on success, -1 on any zlib error.
int deflate_source(const unsigned char* source, size_t length, std::vector<unsigned char>* out) {
  uLongf size = compressBound(static_cast<uLong>(length));
  out->resize(size);
  if (compress2(out->data(), &size, source, static_cast<uLong>(length), 9) != Z_OK) return -1;
  out->resize(size);
  return 0;
}

// Encrypts each block in place under the same key with no chaining state, stopping at the first
// block that fails; the context is freed on every path, and length is taken to be a whole number
// of blocks, which encode_bundle guarantees by padding.
int encrypt_blocks(const unsigned char key[kBundleKeySize], unsigned char* data, size_t length) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // 128 is the key length in bits, selecting AES-128.
  int result = mbedtls_aes_setkey_enc(&aes, key, 128) == 0 ? 0 : -1;
  for (size_t offset = 0; result == 0 && offset < length; offset += kBundleBlockSize) {
    if (mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, data + offset, data + offset) != 0) {
      result = -1;
    }
  }
  mbedtls_aes_free(&aes);
  return result;
}

}  // namespace

int encode_bundle(const unsigned char* source, size_t length, const unsigned char version[4],
                  const unsigned char key_tail[4], std::vector<unsigned char>* bundle) {
  // Refusing lengths above UINT32_MAX keeps uncompressed_length, a 32-bit header field, exact.
  if (length == 0 || length > UINT32_MAX) return -1;
  std::vector<unsigned char> stream;
  if (deflate_source(source, length, &stream) != 0) return -1;
  // Rounds up to a whole number of blocks: with 16-byte blocks a 33-byte stream pads to 48, while
  // a 32-byte one stays 32.
  size_t padded = (stream.size() + kBundleBlockSize - 1) / kBundleBlockSize * kBundleBlockSize;
  if (padded + kBundleHeaderSize > UINT32_MAX) return -1;

  BundleHeader header;
  header.magic = kBundleMagic;
  header.file_length = static_cast<uint32_t>(kBundleHeaderSize + padded);
  // The unpadded stream length lets a reader drop the zero padding after decryption.
  header.compressed_length = static_cast<uint32_t>(stream.size());
  header.uncompressed_length = static_cast<uint32_t>(length);
  memcpy(header.version, version, 4);
  memcpy(header.key_tail, key_tail, 4);

  // assign zero-fills the whole bundle, so the bytes after the stream are already the padding.
  bundle->assign(kBundleHeaderSize + padded, 0);
  bundle_header_write(header, bundle->data());
  memcpy(bundle->data() + kBundleHeaderSize, stream.data(), stream.size());
  unsigned char key[kBundleKeySize];
  bundle_make_key(key_tail, key);
  // Only the padded body is encrypted; the header stays readable.
  return encrypt_blocks(key, bundle->data() + kBundleHeaderSize, padded);
}

int parse_bundle_version(const char* text, unsigned char version[4]) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    char* end = nullptr;
    unsigned long part = strtoul(p, &end, 10);
    if (part > 255 || end - p > 3) return -1;
    version[i] = static_cast<unsigned char>(part);
    p = end;
    if (i < 3 && *p++ != '.') return -1;
  }
  return *p == '\0' ? 0 : -1;
}

int parse_key_tail(const char* text, unsigned char key_tail[4]) {
  // Checking all eight characters first means "%2x" never sees a sign or space; "0A1B2C3D" gives
  // 0x0A, 0x1B, 0x2C, 0x3D.
  if (strlen(text) != 8) return -1;
  for (int i = 0; i < 8; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return -1;
  }
  for (int i = 0; i < 4; ++i) {
    unsigned int byte = 0;
    if (sscanf(text + 2 * i, "%2x", &byte) != 1) return -1;
    key_tail[i] = static_cast<unsigned char>(byte);
  }
  return 0;
}
