// Upgrade signatures on mbed TLS (see signature.h).
#include "common/signature.h"

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// check_key_kind refuses RSA keys shorter than this.
constexpr size_t kMinimumRsaBits = 2048;

// The library's words for an error code, for a reason text.
void library_text(int code, char* out, size_t size) {
  mbedtls_strerror(code, out, size);
  // mbedtls_strerror can leave the text empty; the fallback then prints the negated code in hex,
  // for example "mbed TLS error -0x0010" for -0x10.
  if (out[0] == '\0') snprintf(out, size, "mbed TLS error -0x%04X", static_cast<unsigned>(-code));
}

// Both EC key types that mbed TLS reports are treated alike.
bool is_ec(mbedtls_pk_context* key) {
  mbedtls_pk_type_t type = mbedtls_pk_get_type(key);
  return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA;
}

}  // namespace

Sha256::Sha256() {
  mbedtls_md_init(&md_);
  // A failed setup leaves ok_ false; update then does nothing and finish fails, so checking finish
  // alone covers every step.
  ok_ = mbedtls_md_setup(&md_, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 0) == 0 &&
        mbedtls_md_starts(&md_) == 0;
}

void Sha256::update(const unsigned char* data, size_t length) {
  if (ok_ && length > 0) ok_ = mbedtls_md_update(&md_, data, length) == 0;
}

bool Sha256::finish(unsigned char digest[kSha256Size]) {
  return ok_ && mbedtls_md_finish(&md_, digest) == 0;
}

int check_key_kind(mbedtls_pk_context* key, char* why, size_t size) {
  if (is_ec(key)) {
    // Only P-256 passes; any other curve is named from the library's curve table, or as "another
    // curve".
    mbedtls_ecp_group_id curve = mbedtls_pk_ec(*key)->grp.id;
    if (curve == MBEDTLS_ECP_DP_SECP256R1) return 0;
    const mbedtls_ecp_curve_info* info = mbedtls_ecp_curve_info_from_grp_id(curve);
    snprintf(why, size, "an EC key on %s, not P-256",
             info != nullptr ? info->name : "another curve");
    return -1;
  }
  if (mbedtls_pk_get_type(key) == MBEDTLS_PK_RSA) {
    size_t bits = mbedtls_pk_get_bitlen(key);
    if (bits >= kMinimumRsaBits) return 0;
    snprintf(why, size, "a %zu-bit RSA key, fewer than %zu bits", bits, kMinimumRsaBits);
    return -1;
  }
  snprintf(why, size, "a %s key, neither EC P-256 nor RSA", mbedtls_pk_get_name(key));
  return -1;
}

int parse_public_key(const unsigned char* bytes, size_t length, mbedtls_pk_context* key, char* why,
                     size_t size) {
  static const char kPemBegin[] = "-----BEGIN ";
  const unsigned char* end = bytes + length;
  // PEM is recognised by "-----BEGIN " anywhere in the bytes; anything else is handed over
  // unchanged as DER.
  bool pem = std::search(bytes, end, kPemBegin, kPemBegin + sizeof kPemBegin - 1) != end;
  int code;
  if (pem) {
    // PEM reaches the library with a terminating NUL, which is how it
    // tells PEM from DER.
    std::vector<unsigned char> text(bytes, end);
    text.push_back('\0');
    code = mbedtls_pk_parse_public_key(key, text.data(), text.size());
  } else {
    code = mbedtls_pk_parse_public_key(key, bytes, length);
  }
  if (code != 0) {
    char detail[160];
    library_text(code, detail, sizeof detail);
    snprintf(why, size, "is not a public key (%s)", detail);
    return -1;
  }
  char kind[96];
  if (check_key_kind(key, kind, sizeof kind) != 0) {
    snprintf(why, size, "is %s", kind);
    return -1;
  }
  return 0;
}

SignatureCheck check_signature(mbedtls_pk_context* key, const unsigned char digest[kSha256Size],
                               const unsigned char* signature, size_t length, char* why,
                               size_t size) {
  if (length == 0) {
    snprintf(why, size, "is empty");
    return SignatureCheck::kMalformed;
  }
  // Checked before verifying, so a blob of the wrong length is reported as malformed rather than
  // as a mismatch; for example, a 2048-bit key needs exactly 256 bytes.
  if (mbedtls_pk_get_type(key) == MBEDTLS_PK_RSA && length != mbedtls_pk_get_len(key)) {
    // PKCS#1 v1.5: exactly as long as the modulus.
    snprintf(why, size, "is not an RSA-%zu signature (%zu bytes, not %zu)",
             mbedtls_pk_get_bitlen(key), length, mbedtls_pk_get_len(key));
    return SignatureCheck::kMalformed;
  }
  int code = mbedtls_pk_verify(key, MBEDTLS_MD_SHA256, digest, kSha256Size, signature, length);
  if (code == 0) return SignatureCheck::kValid;
  // For RSA every verify failure counts as a mismatch; for EC only the verify-failed code does,
  // and any other code means the DER signature could not be parsed.
  if (!is_ec(key) || code == MBEDTLS_ERR_ECP_VERIFY_FAILED) return SignatureCheck::kMismatch;
  char detail[160];
  library_text(code, detail, sizeof detail);
  snprintf(why, size, "is not a DER ECDSA signature (%s)", detail);
  return SignatureCheck::kMalformed;
}
