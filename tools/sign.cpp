// Upgrade signatures made with mbed TLS (see sign.h).
#include "tools/sign.h"

#include <errno.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <stdio.h>
#include <string.h>

#include "common/signature.h"

namespace {

// sizeof minus one leaves the string's terminating NUL out of the seed.
constexpr unsigned char kPersonalisation[] = "vireo-pack sign";

// The key file's bytes and a terminating NUL (the library's PEM reader
// wants one). 0, or -1 with errno.
int read_key_file(const char* path, std::vector<unsigned char>* bytes) {
  // The "e" mode flag opens the file close-on-exec.
  FILE* file = fopen(path, "rbe");
  if (file == nullptr) return -1;
  unsigned char buffer[4096];
  size_t n;
  // Cleared first, so a read error that leaves errno unset is reported as EIO rather than a stale
  // value.
  errno = 0;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  int error = ferror(file) ? (errno != 0 ? errno : EIO) : 0;
  fclose(file);
  bytes->push_back('\0');
  // Restored after fclose, which may change errno, so the caller's strerror(errno) describes the
  // read.
  errno = error;
  return error == 0 ? 0 : -1;
}

std::string library_text(int code) {
  char text[160];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// Random source for the blinding of the private-key operations.
class Random {
 public:
  Random() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, kPersonalisation,
                                sizeof kPersonalisation - 1) == 0;
  }
  ~Random() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;
  bool ok() const { return ok_; }
  mbedtls_ctr_drbg_context* drbg() { return &drbg_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  bool ok_;
};

}  // namespace

int sign_bytes(const char* key_path, const unsigned char* data, size_t length,
               std::vector<unsigned char>* signature, std::string* error) {
  std::vector<unsigned char> pem;
  if (read_key_file(key_path, &pem) != 0) {
    *error = std::string("cannot read ") + key_path + " (" + strerror(errno) + ")";
    return -1;
  }
  PkKey key;
  // pem.size() counts the appended NUL, which the PEM parser needs.
  int code = mbedtls_pk_parse_key(key.get(), pem.data(), pem.size(), nullptr, 0);
  // The key text is wiped right after parsing, whether or not parsing succeeded.
  mbedtls_platform_zeroize(pem.data(), pem.size());
  if (code != 0) {
    *error = std::string(key_path) + " is not a private key (" + library_text(code) + ")";
    return -1;
  }
  char kind[128];
  // On refusal, check_key_kind writes the key's description into kind for the message.
  if (check_key_kind(key.get(), kind, sizeof kind) != 0) {
    *error = std::string(key_path) + " is " + kind;
    return -1;
  }
  unsigned char digest[kSha256Size];
  Sha256 hash;
  hash.update(data, length);
  Random random;
  // The DRBG is seeded in Random's constructor; ok() reports whether that seeding succeeded.
  if (!hash.finish(digest) || !random.ok()) {
    *error = "cannot set up hashing or the random source";
    return -1;
  }
  // Sized to the largest possible signature, then trimmed to the length mbedtls_pk_sign reports.
  signature->assign(kSignatureMaxSize, 0);
  size_t written = 0;
  code = mbedtls_pk_sign(key.get(), MBEDTLS_MD_SHA256, digest, sizeof digest, signature->data(),
                         &written, mbedtls_ctr_drbg_random, random.drbg());
  if (code != 0) {
    *error = "signing failed (" + library_text(code) + ")";
    return -1;
  }
  signature->resize(written);
  return 0;
}
