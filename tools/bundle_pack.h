// Building a script bundle "init.bin" from Lua source or a precompiled chunk
// (the format the daemon decodes, common/bundle_format.h). Lua-free.
#pragma once

#include <cstddef>
#include <vector>

// Deflates `source` (zlib, level 9), pads with zeros to whole AES blocks,
// encrypts with AES-128-ECB under the bundle key and prepends the header.
// -1 when the source is empty or a library call fails.
[[nodiscard]] int encode_bundle(const unsigned char* source, size_t length,
                                const unsigned char version[4], const unsigned char key_tail[4],
                                std::vector<unsigned char>* bundle);

// "a.b.c.d" with each part 0..255 -> four bytes in that order; -1 otherwise.
[[nodiscard]] int parse_bundle_version(const char* text, unsigned char version[4]);

// Eight hexadecimal digits -> four bytes, first digit pair first; -1 otherwise.
[[nodiscard]] int parse_key_tail(const char* text, unsigned char key_tail[4]);
