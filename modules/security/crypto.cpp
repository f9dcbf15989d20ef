// c.crypto: digests, HMAC/HKDF, AES-128 ECB/CBC, AES-GCM and zlib/gzip for
// the application. This file only checks Lua arguments, sizes the output
// and reports; crypto_core does the work. Wrong forms log "wrong format"
// under the function's tag and return no values; nothing here raises except
// the interpreter's own out-of-memory error.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "common/cipher.h"
#include "common/log.h"
#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/security/crypto_core.h"

namespace {

// ---------------------------------------------------------------- helpers

struct Bytes {
  const unsigned char* data;
  size_t length;
};

// The argument's bytes; numbers are converted in place (stack unchanged).
Bytes bytes_at(lua_State* L, int index) {
  size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  return {reinterpret_cast<const unsigned char*>(text), length};
}

// A digest name as C text. A name with a zero byte inside is no name
// exactly; "" (which no digest has) stands for it.
const char* digest_name_at(lua_State* L, int index) {
  size_t length = 0;
  const char* name = lua_tolstring(L, index, &length);
  return strlen(name) == length ? name : "";
}

// malloc never returns null for a zero-byte request this way.
unsigned char* allocate(size_t n) { return static_cast<unsigned char*>(malloc(n == 0 ? 1 : n)); }

void push_raw(lua_State* L, const unsigned char* data, size_t n) {
  lua_pushlstring(L, reinterpret_cast<const char*>(data), n);
}

// ---------------------------------------------------------------- digests

int lcrypto_md5(lua_State* L) {
  if (lua_gettop(L) != 1 || !is_text(L, 1)) return wrong_format("lcrypto_md5");
  Bytes data = bytes_at(L, 1);
  unsigned char digest[kMd5Size];
  if (digest_md5(data.data, data.length, digest) != 0) return 0;
  push_raw(L, digest, sizeof digest);
  return 1;
}

int lcrypto_md5sum(lua_State* L) {
  if (lua_gettop(L) != 1 || !is_text(L, 1)) return wrong_format("lcrypto_md5sum");
  const char* path = lua_tostring(L, 1);
  unsigned char digest[kMd5Size];
  digest_md5_file(path, digest);  // 16 zero bytes for a file that cannot be opened
  push_raw(L, digest, sizeof digest);
  return 1;
}

int lcrypto_sha1(lua_State* L) {
  if (lua_gettop(L) != 1 || !is_text(L, 1)) return wrong_format("lcrypto_sha1");
  Bytes data = bytes_at(L, 1);
  unsigned char digest[kSha1Size];
  if (digest_sha1(data.data, data.length, digest) != 0) return 0;
  push_raw(L, digest, sizeof digest);
  return 1;
}

// ---------------------------------------------------------------- HMAC, HKDF

int lcrypto_hmac(lua_State* L) {
  if (lua_gettop(L) != 3 || !are_texts(L, 1, 3)) return wrong_format("lcrypto_hmac");
  const char* name = digest_name_at(L, 1);
  Bytes message = bytes_at(L, 2);
  Bytes key = bytes_at(L, 3);
  size_t size = digest_size_by_name(name);
  if (size == 0) return 0;  // unknown digest: nothing, no log
  unsigned char mac[kMaxDigestSize] = {0};
  if (hmac_by_name(name, message.data, message.length, key.data, key.length, mac) != 0) {
    return 0;
  }
  push_raw(L, mac, size);
  return 1;
}

int lcrypto_hkdf_extract(lua_State* L) {
  if (lua_gettop(L) != 3 || !are_texts(L, 1, 3)) return wrong_format("lcrypto_hkdf_extract");
  const char* name = digest_name_at(L, 1);
  Bytes salt = bytes_at(L, 2);
  Bytes ikm = bytes_at(L, 3);
  size_t size = digest_size_by_name(name);
  if (size == 0) return 0;
  unsigned char prk[kMaxDigestSize] = {0};
  if (hkdf_extract_by_name(name, salt.data, salt.length, ikm.data, ikm.length, prk) != 0) {
    return 0;
  }
  push_raw(L, prk, size);
  return 1;
}

int lcrypto_hkdf_expand(lua_State* L) {
  const char* tag = "lcrypto_hkdf_expand";
  if (lua_gettop(L) != 4 || !are_texts(L, 1, 3) || !lua_isinteger(L, 4)) {
    return wrong_format(tag);
  }
  const char* name = digest_name_at(L, 1);
  Bytes prk = bytes_at(L, 2);
  Bytes info = bytes_at(L, 3);
  int32_t length = low_i32(lua_tointeger(L, 4));
  if (length < 1) {
    LOG_ERROR(tag, "wrong value");
    return 0;
  }
  // The library refuses these anyway; refusing first spares the allocation.
  if (!hkdf_length_allowed(name, static_cast<size_t>(length))) return 0;
  unsigned char* okm = allocate(static_cast<size_t>(length));
  if (okm == nullptr) {
    LOG_ERROR(tag, "OOM");
    return 0;
  }
  if (hkdf_expand_by_name(name, prk.data, prk.length, info.data, info.length, okm,
                          static_cast<size_t>(length)) != 0) {
    free(okm);
    return 0;
  }
  if (push_owned_bytes(L, okm, static_cast<size_t>(length)) != LUA_OK) return lua_error(L);
  return 1;
}

int lcrypto_hkdf(lua_State* L) {
  const char* tag = "lcrypto_hkdf";
  if (lua_gettop(L) != 5 || !are_texts(L, 1, 4) || !lua_isinteger(L, 5)) {
    return wrong_format(tag);
  }
  const char* name = digest_name_at(L, 1);
  Bytes salt = bytes_at(L, 2);
  Bytes ikm = bytes_at(L, 3);
  Bytes info = bytes_at(L, 4);
  int32_t length = low_i32(lua_tointeger(L, 5));
  if (length < 1) {
    LOG_ERROR(tag, "wrong value");
    return 0;
  }
  if (!hkdf_length_allowed(name, static_cast<size_t>(length))) return 0;
  unsigned char* okm = allocate(static_cast<size_t>(length));
  if (okm == nullptr) {
    LOG_ERROR(tag, "OOM");
    return 0;
  }
  if (hkdf_by_name(name, salt.data, salt.length, ikm.data, ikm.length, info.data, info.length, okm,
                   static_cast<size_t>(length)) != 0) {
    free(okm);
    return 0;
  }
  if (push_owned_bytes(L, okm, static_cast<size_t>(length)) != LUA_OK) return lua_error(L);
  return 1;
}

// ---------------------------------------------------------------- AES

// Checks data and key (at least 16 bytes: only those are used, and a
// shorter key must not be read past its end) and reads the optional mode.
bool read_aes_arguments(lua_State* L, Bytes* data, Bytes* key, AesMode* mode) {
  if (lua_gettop(L) < 2 || !are_texts(L, 1, 2)) return false;
  *data = bytes_at(L, 1);
  *key = bytes_at(L, 2);
  if (key->length < kAesBlockSize) return false;
  *mode = AesMode::kEcb;
  if (lua_gettop(L) >= 3 && is_text(L, 3)) {
    Bytes name = bytes_at(L, 3);
    *mode = aes_mode_from_name(reinterpret_cast<const char*>(name.data), name.length);
  }
  return true;
}

int lcrypto_encrypt(lua_State* L) {
  const char* tag = "lcrypto_encrypt";
  Bytes data, key;
  AesMode mode;
  if (!read_aes_arguments(L, &data, &key, &mode)) return wrong_format(tag);
  unsigned char* out = allocate(aes_encrypt_buffer_size(data.length));
  if (out == nullptr) {
    LOG_ERROR(tag, "OOM");
    return 0;
  }
  if (aes_encrypt(data.data, data.length, key.data, mode, out) != 0) {
    free(out);
    LOG_ERROR(tag, "failed to encrypt");
    return 0;
  }
  if (push_owned_bytes(L, out, aes_padded_length(data.length)) != LUA_OK) return lua_error(L);
  return 1;
}

int lcrypto_decrypt(lua_State* L) {
  const char* tag = "lcrypto_decrypt";
  Bytes data, key;
  AesMode mode;
  if (!read_aes_arguments(L, &data, &key, &mode)) return wrong_format(tag);
  if (data.length % kAesBlockSize != 0) {
    LOG_ERROR(tag, "wrong len(%d) for decrypt", static_cast<int>(data.length));
    return 0;
  }
  unsigned char* out = allocate(data.length);
  if (out == nullptr) {
    LOG_ERROR(tag, "OOM");
    return 0;
  }
  if (aes_decrypt(data.data, data.length, key.data, mode, out) != 0) {
    free(out);
    LOG_ERROR(tag, "failed to decrypt");
    return 0;
  }
  if (push_owned_bytes(L, out, data.length) != LUA_OK) return lua_error(L);
  return 1;
}

// ---------------------------------------------------------------- GCM

// Shared by both directions; pushes the output and the 16-byte tag.
int gcm_call(lua_State* L, bool encrypt) {
  const char* tag_name = "gcm_crypt";
  if (lua_gettop(L) != 4 || !are_texts(L, 1, 4)) return wrong_format(tag_name);
  Bytes data = bytes_at(L, 1);
  Bytes key = bytes_at(L, 2);
  Bytes iv = bytes_at(L, 3);
  Bytes aad = bytes_at(L, 4);
  unsigned char* out = allocate(data.length);
  if (out == nullptr) {
    LOG_ERROR(tag_name, "OOM");
    return 0;
  }
  GcmInput in{data.data, data.length, key.data, key.length,
              iv.data,   iv.length,   aad.data, aad.length};
  unsigned char tag[kGcmTagSize];
  if (gcm_crypt(encrypt, in, out, tag) != 0) {
    free(out);
    return 0;  // key size or IV refused: no log line
  }
  if (push_owned_bytes(L, out, data.length) != LUA_OK) return lua_error(L);
  push_raw(L, tag, sizeof tag);
  return 2;
}

int lcrypto_gcm_encrypt(lua_State* L) { return gcm_call(L, true); }

int lcrypto_gcm_decrypt(lua_State* L) { return gcm_call(L, false); }

// ---------------------------------------------------------------- zlib

int lcrypto_zip(lua_State* L) {
  const char* tag = "lcrypto_zip";
  if (lua_gettop(L) != 2 || !is_text(L, 1) || !lua_isinteger(L, 2)) return wrong_format(tag);
  Bytes data = bytes_at(L, 1);
  lua_Integer capacity = lua_tointeger(L, 2);
  // A negative capacity is no room at all (deflate then reports it); one
  // beyond a single deflate pass cannot be held.
  if (capacity < 0) capacity = 0;
  if (static_cast<uint64_t>(capacity) > UINT_MAX) {
    LOG_ERROR(tag, "OOM");
    return 0;
  }
  unsigned char* out = allocate(static_cast<size_t>(capacity));
  if (out == nullptr) {
    LOG_ERROR(tag, "OOM");
    return 0;
  }
  long produced = zlib_zip(data.data, data.length, out, static_cast<size_t>(capacity));
  if (produced < 0) {
    free(out);
    return 0;  // zlib_zip printed the reason
  }
  if (push_owned_bytes(L, out, static_cast<size_t>(produced)) != LUA_OK) return lua_error(L);
  return 1;
}

int lcrypto_unzip(lua_State* L) {
  const char* tag = "lcrypto_unzip";
  if (lua_gettop(L) != 2 || !is_text(L, 1) || !lua_isinteger(L, 2)) return wrong_format(tag);
  Bytes stream = bytes_at(L, 1);
  lua_Integer size = lua_tointeger(L, 2);
  unsigned char* out = nullptr;
  long produced = -1;
  // Sizes zlib cannot address in one pass (or negative ones) never succeed.
  if (size >= 0 && static_cast<uint64_t>(size) < UINT_MAX) {
    produced = zlib_unzip(stream.data, stream.length, static_cast<size_t>(size), &out);
  }
  if (produced < 0) {
    LOG_ERROR(tag, "failed to unzip");
    return 0;
  }
  if (push_owned_bytes(L, out, static_cast<size_t>(produced)) != LUA_OK) return lua_error(L);
  return 1;
}

int lcrypto_gunzip(lua_State* L) {
  const char* tag = "lcrypto_gunzip";
  int top = lua_gettop(L);
  if (top < 1 || top > 2 || !is_text(L, 1)) return wrong_format(tag);
  if (top == 2 && !lua_isnil(L, 2) && !lua_isinteger(L, 2)) return wrong_format(tag);
  Bytes stream = bytes_at(L, 1);
  int64_t size = top == 2 ? static_cast<int64_t>(lua_tointeger(L, 2)) : 0;
  unsigned char* out = nullptr;
  long produced = zlib_gunzip(stream.data, stream.length, size, &out);
  if (produced < 0) {
    LOG_ERROR(tag, "failed to unzip");
    return 0;
  }
  if (push_owned_bytes(L, out, static_cast<size_t>(produced)) != LUA_OK) return lua_error(L);
  return 1;
}

}  // namespace

int luaopen_c_crypto(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"md5", lcrypto_md5},
      {"md5sum", lcrypto_md5sum},
      {"sha1", lcrypto_sha1},
      {"hmac", lcrypto_hmac},
      {"hkdf_extract", lcrypto_hkdf_extract},
      {"hkdf_expand", lcrypto_hkdf_expand},
      {"hkdf", lcrypto_hkdf},
      {"encrypt", lcrypto_encrypt},
      {"decrypt", lcrypto_decrypt},
      {"gcm_encrypt", lcrypto_gcm_encrypt},
      {"gcm_decrypt", lcrypto_gcm_decrypt},
      {"zip", lcrypto_zip},
      {"unzip", lcrypto_unzip},
      {"gunzip", lcrypto_gunzip},
      {nullptr, nullptr},
  };
  return module_open(L, functions);
}
