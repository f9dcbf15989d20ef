// The script bundle "init.bin": a 24-byte header of big-endian 32-bit fields
// followed by AES-128-ECB ciphertext of a zlib stream padded with zeros to
// whole blocks. Shared by the daemon (decoding) and the packer tool
// (encoding), which must agree on the bundle key constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t kBundleMagic = 0x20180412;
constexpr size_t kBundleHeaderSize = 24;
constexpr size_t kBundleKeySize = 16;
constexpr size_t kBundleBlockSize = 16;

// bundle_key_constant: the first eight bytes of every bundle key; bytes 8..11
// are zero and 12..15 the header's key tail.
constexpr unsigned char kBundleKeyConstant[8] = {0x5d, 0x3a, 0xc1, 0x77, 0x08, 0xe4, 0x92, 0x6b};

struct BundleHeader {
  uint32_t magic;
  uint32_t file_length;
  uint32_t compressed_length;
  uint32_t uncompressed_length;
  unsigned char version[4];   // opaque, kept in file order
  unsigned char key_tail[4];  // last four key bytes
};

inline uint32_t bundle_get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void bundle_put_u32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// `bytes` holds at least kBundleHeaderSize bytes.
inline BundleHeader bundle_header_read(const unsigned char* bytes) {
  BundleHeader header;
  header.magic = bundle_get_u32(bytes);
  header.file_length = bundle_get_u32(bytes + 4);
  header.compressed_length = bundle_get_u32(bytes + 8);
  header.uncompressed_length = bundle_get_u32(bytes + 12);
  memcpy(header.version, bytes + 16, 4);
  memcpy(header.key_tail, bytes + 20, 4);
  return header;
}

inline void bundle_header_write(const BundleHeader& header, unsigned char* bytes) {
  bundle_put_u32(bytes, header.magic);
  bundle_put_u32(bytes + 4, header.file_length);
  bundle_put_u32(bytes + 8, header.compressed_length);
  bundle_put_u32(bytes + 12, header.uncompressed_length);
  memcpy(bytes + 16, header.version, 4);
  memcpy(bytes + 20, header.key_tail, 4);
}

inline void bundle_make_key(const unsigned char key_tail[4], unsigned char key[kBundleKeySize]) {
  memcpy(key, kBundleKeyConstant, sizeof kBundleKeyConstant);
  memset(key + 8, 0, 4);
  memcpy(key + 12, key_tail, 4);
}
