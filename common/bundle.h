// Decoding of the script bundle "init.bin" (format in common/bundle_format.h).
// Lua-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bundle_format.h"

// True when `contents` is to be decoded as a bundle: at least a header long,
// the magic matches, the file-length field equals `length` and the
// compressed stream lies inside the file. Anything else runs as a plain chunk.
// Inline: every start asks, and a plain script then never touches the
// decoder's code.
inline bool is_script_bundle(const unsigned char* contents, size_t length) {
  if (length < kBundleHeaderSize) return false;
  BundleHeader header = bundle_header_read(contents);
  return header.magic == kBundleMagic && header.file_length == length &&
         uint64_t{header.compressed_length} + kBundleHeaderSize <= length;
}

// Decrypts and inflates the payload; returns the Lua chunk (malloc'd, the
// caller frees it) with its length in *chunk_length, or null. A stream that
// inflates to fewer bytes than the header says is refused.
unsigned char* decode_bundle(const BundleHeader& header, const unsigned char* payload,
                             size_t payload_length, size_t* chunk_length);
