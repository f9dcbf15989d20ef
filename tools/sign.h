// Signing for signed upgrades: SHA-256 of the bytes, signed with an EC P-256
// or RSA (2048 bits and more) private key in PEM, the signature in the DER
// form that `openssl dgst -sha256 -sign KEY` writes, so that either tool's
// signatures verify with the other and in the supervisor. Lua-free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// 0, or -1 with the reason in *error (a key that cannot be read, is not a
// private key, is of a kind upgrades refuse, or a library failure).
[[nodiscard]] int sign_bytes(const char* key_path, const unsigned char* data, size_t length,
                             std::vector<unsigned char>* signature, std::string* error);
