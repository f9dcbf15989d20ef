// Upgrade signatures: a SHA-256 digest signed with an EC P-256 key or an RSA
// key of 2048 bits or more, in the DER form `openssl dgst -sha256 -sign KEY`
// writes (an ASN.1 ECDSA signature; PKCS#1 v1.5 for RSA). The supervisor
// verifies with these, vireo-pack signs with them. Lua-free, mbed TLS only.
// Texts describing a refusal go into `why` (cut to its size, never longer).
#pragma once

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <cstddef>

constexpr size_t kSha256Size = 32;
// Longer than any signature of an accepted key (RSA up to the library's
// largest number): anything longer is not one.
constexpr size_t kSignatureMaxSize = MBEDTLS_PK_SIGNATURE_MAX_SIZE;

// An mbed TLS key that frees itself.
class PkKey {
 public:
  PkKey() { mbedtls_pk_init(&pk_); }
  ~PkKey() { mbedtls_pk_free(&pk_); }
  PkKey(const PkKey&) = delete;
  PkKey& operator=(const PkKey&) = delete;
  mbedtls_pk_context* get() { return &pk_; }

 private:
  mbedtls_pk_context pk_;
};

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256() { mbedtls_md_free(&md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  void update(const unsigned char* data, size_t length);
  // The digest; false when any step failed.
  [[nodiscard]] bool finish(unsigned char digest[kSha256Size]);

 private:
  mbedtls_md_context_t md_;
  bool ok_;
};

// 0 when `key` is of a kind upgrades accept; otherwise -1, why names it
// ("an EC key on secp384r1, not P-256", "a 1024-bit RSA key, fewer than
// 2048 bits", ...), to follow the key's name in a sentence.
[[nodiscard]] int check_key_kind(mbedtls_pk_context* key, char* why, size_t size);

// Parses a public key, PEM (as openssl writes it) or DER, and checks its
// kind. 0, or -1 with why (to follow the key's name: "is not a public key
// (...)", or "is " + the kind check's text).
[[nodiscard]] int parse_public_key(const unsigned char* bytes, size_t length,
                                   mbedtls_pk_context* key, char* why, size_t size);

enum class SignatureCheck {
  kValid,
  kMalformed,  // not a signature of this key's kind at all
  kMismatch,   // well formed, but not this key's signature of this digest
};

// Checks the DER signature of a SHA-256 digest against a parsed key. For
// kMalformed, why says what is wrong (to follow the signature's name).
[[nodiscard]] SignatureCheck check_signature(mbedtls_pk_context* key,
                                             const unsigned char digest[kSha256Size],
                                             const unsigned char* signature, size_t length,
                                             char* why, size_t size);
