// c.crypto called through Lua (argument checks, output buffer, result
// string) against the same mbed TLS calls made directly into a buffer that
// is allocated once. At 64 bytes the difference is the fixed cost of a call;
// at 1 MiB it is what the binding adds per byte (chiefly the copy into the
// result string, which Lua cannot avoid). gunzip without a size is measured
// per MiB of output from 1 to 64 MiB: its buffer grows as it goes, and the
// figure must stay flat as the size rises.
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "modules/openers.h"

namespace {

// 16-byte AES-128 key shared by the Lua calls (through key_text) and the direct mbed TLS calls.
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// 12-byte GCM nonce, passed to Lua through iv_text and directly as kIv.
const unsigned char kIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce,
                               0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

// Fills a buffer with a byte pattern that repeats every 256 bytes: 131 is odd, so i*131+7 takes
// all 256 byte values, e.g. 7, 138, 13 for i = 0, 1, 2.
std::string payload(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
  return data;
}

// One Lua state with c.crypto; `function` is called with the given texts.
struct LuaCall {
  // Stack layout is fixed: slot 1 holds the module table left by luaL_requiref, slot 2 the
  // function, slots 3 onward the arguments.
  lua_State* L;
  int argc;

  // Setup runs outside the timed loop, so the cost of opening libraries and building argument
  // strings is never measured.
  LuaCall(const char* function, const std::vector<std::string>& arguments) {
    L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "c.crypto", luaopen_c_crypto, 0);
    lua_getfield(L, -1, function);  // slot 2: the function
    for (const std::string& a : arguments) lua_pushlstring(L, a.data(), a.size());
    argc = static_cast<int>(arguments.size());
  }
  ~LuaCall() { lua_close(L); }

  // Calls the function once; false when it returned nothing.
  bool call() {
    // Copies of the function and arguments are pushed so the originals stay in place for the next
    // call.
    lua_pushvalue(L, 2);
    for (int i = 0; i < argc; ++i) lua_pushvalue(L, 3 + i);
    lua_call(L, argc, 1);
    // Only a nil result counts as failure; an error raised by the function is not caught here.
    bool ok = !lua_isnil(L, -1);
    // Drops the result so the stack is back to 2 + argc slots and repeated calls do not grow it.
    lua_settop(L, 2 + argc);
    return ok;
  }
};

void run_lua(benchmark::State& state, const char* function, std::vector<std::string> arguments) {
  LuaCall lua(function, arguments);
  for (auto _ : state) {
    if (!lua.call()) {
      state.SkipWithError("the call returned nothing");
      break;
    }
  }
  // Bytes are counted from the first argument, so this helper fits only functions whose data comes
  // first; hmac below counts its own bytes for that reason.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * arguments[0].size()));
}

void set_bytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Built with an explicit length so every key byte is kept, zeros included.
std::string key_text() { return std::string(reinterpret_cast<const char*>(kKey), sizeof kKey); }
std::string iv_text() { return std::string(reinterpret_cast<const char*>(kIv), sizeof kIv); }

void register_size(size_t size, const char* label) {
  auto configure = [size](benchmark::internal::Benchmark* b) {
    // 64-byte runs report in nanoseconds and 1 MiB runs in microseconds, since 4096 separates the
    // two sizes used.
    b->Unit(size > 4096 ? benchmark::kMicrosecond : benchmark::kNanosecond);
  };
  std::string suffix = std::string(" ") + label;

  // Each pair is named by the operation plus the size label, e.g. "crypto.md5 64B".
  bench::register_pair(
      "crypto.md5" + suffix, [size](benchmark::State& s) { run_lua(s, "md5", {payload(size)}); },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        unsigned char out[16];
        for (auto _ : s) {
          mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), size, out);
          benchmark::DoNotOptimize(out);
        }
        set_bytes(s, size);
      },
      configure);

  bench::register_pair(
      "crypto.sha1" + suffix, [size](benchmark::State& s) { run_lua(s, "sha1", {payload(size)}); },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        unsigned char out[20];
        for (auto _ : s) {
          mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(data.data()), size, out);
          benchmark::DoNotOptimize(out);
        }
        set_bytes(s, size);
      },
      configure);

  // hmac takes the digest name first; the data argument is second.
  bench::register_pair(
      "crypto.hmac-sha256" + suffix,
      [size](benchmark::State& s) {
        // Arguments are digest name, data, then key; run_lua would count the 6-byte name as the
        // data size, so bytes are set from size here.
        LuaCall lua("hmac", {"SHA256", payload(size), key_text()});
        for (auto _ : s) {
          if (!lua.call()) {
            s.SkipWithError("the call returned nothing");
            break;
          }
        }
        set_bytes(s, size);
      },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        // The digest info is looked up once outside the loop; the timed part is the one-shot HMAC
        // over the data.
        const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
        unsigned char out[32];
        for (auto _ : s) {
          mbedtls_md_hmac(info, kKey, sizeof kKey,
                          reinterpret_cast<const unsigned char*>(data.data()), size, out);
          benchmark::DoNotOptimize(out);
        }
        set_bytes(s, size);
      },
      configure);

  bench::register_pair(
      "crypto.encrypt-ecb" + suffix,
      [size](benchmark::State& s) {
        run_lua(s, "encrypt", {payload(size), key_text()});
      },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        // The output buffer is allocated once, so the floor leaves out the allocation the binding
        // makes per call.
        std::vector<unsigned char> out(size);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
        for (auto _ : s) {
          // Context setup and key schedule sit inside the loop because each Lua call must do them
          // too.
          mbedtls_aes_context aes;
          mbedtls_aes_init(&aes);
          mbedtls_aes_setkey_enc(&aes, kKey, 128);
          // Steps in whole 16-byte blocks; both sizes used, 64 and 1048576, are multiples of 16.
          for (size_t offset = 0; offset < size; offset += 16) {
            mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in + offset, out.data() + offset);
          }
          mbedtls_aes_free(&aes);
          benchmark::DoNotOptimize(out.data());
        }
        set_bytes(s, size);
      },
      configure);

  bench::register_pair(
      "crypto.gcm_encrypt" + suffix,
      [size](benchmark::State& s) {
        // The empty string is the additional data, matching the nullptr, 0 passed to mbed TLS
        // below.
        run_lua(s, "gcm_encrypt", {payload(size), key_text(), iv_text(), ""});
      },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        std::vector<unsigned char> out(size);
        unsigned char tag[16];
        for (auto _ : s) {
          mbedtls_gcm_context gcm;
          mbedtls_gcm_init(&gcm);
          mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, kKey, 128);
          // Encrypts and writes a 16-byte tag in one call, with the same key, nonce and empty
          // additional data as the Lua side.
          mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size, kIv, sizeof kIv, nullptr, 0,
                                    reinterpret_cast<const unsigned char*>(data.data()), out.data(),
                                    sizeof tag, tag);
          mbedtls_gcm_free(&gcm);
          benchmark::DoNotOptimize(out.data());
        }
        set_bytes(s, size);
      },
      configure);
}

// The same direct calls, then the result handed to Lua as a string (which
// any Lua binding must do): the floor for a call made through Lua.
void register_with_result_string(size_t size, const char* label) {
  // Registered only for 1 MiB, so the unit is fixed at microseconds.
  auto configure = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); };
  std::string operation = std::string(" ") + label + " incl. result string";
  bench::register_pair(
      "crypto.encrypt-ecb" + operation,
      [size](benchmark::State& s) {
        run_lua(s, "encrypt", {payload(size), key_text()});
      },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        std::vector<unsigned char> out(size);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
        // A bare state with no libraries is enough to create strings; it lives across iterations
        // like the Lua side's state.
        lua_State* L = luaL_newstate();
        for (auto _ : s) {
          mbedtls_aes_context aes;
          mbedtls_aes_init(&aes);
          mbedtls_aes_setkey_enc(&aes, kKey, 128);
          for (size_t offset = 0; offset < size; offset += 16) {
            mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in + offset, out.data() + offset);
          }
          mbedtls_aes_free(&aes);
          // Copies the whole ciphertext into a Lua string, the copy the binding cannot avoid.
          lua_pushlstring(L, reinterpret_cast<const char*>(out.data()), size);
          // Clearing the stack makes the string garbage; the collector frees it whenever it runs,
          // so its cost falls inside the timed loop as it does for the binding.
          lua_settop(L, 0);
        }
        lua_close(L);
        set_bytes(s, size);
      },
      configure);
  bench::register_pair(
      "crypto.gcm_encrypt" + operation,
      [size](benchmark::State& s) {
        run_lua(s, "gcm_encrypt", {payload(size), key_text(), iv_text(), ""});
      },
      [size](benchmark::State& s) {
        std::string data = payload(size);
        std::vector<unsigned char> out(size);
        unsigned char tag[16];
        lua_State* L = luaL_newstate();
        for (auto _ : s) {
          mbedtls_gcm_context gcm;
          mbedtls_gcm_init(&gcm);
          mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, kKey, 128);
          mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size, kIv, sizeof kIv, nullptr, 0,
                                    reinterpret_cast<const unsigned char*>(data.data()), out.data(),
                                    sizeof tag, tag);
          mbedtls_gcm_free(&gcm);
          lua_pushlstring(L, reinterpret_cast<const char*>(out.data()), size);
          // GCM hands back two strings, ciphertext and tag, so both are created here.
          lua_pushlstring(L, reinterpret_cast<const char*>(tag), sizeof tag);
          lua_settop(L, 0);
        }
        lua_close(L);
        set_bytes(s, size);
      },
      configure);
}

// A gzip stream of `size` zero bytes: about a thousand times smaller, the
// case where growing the buffer by the input length took quadratic time.
std::string gzip_zeros(size_t size) {
  std::string zeros(size, '\0');
  z_stream stream{};
  // windowBits 15 + 16 makes zlib write a gzip wrapper instead of a zlib one; level 9 is the
  // strongest compression.
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is large enough for one deflate call with Z_FINISH to finish the whole input.
  std::string out(deflateBound(&stream, size), '\0');
  stream.next_in = reinterpret_cast<unsigned char*>(zeros.data());
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<unsigned char*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Trims the buffer to the bytes actually written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Ours: gunzip with no size through Lua. Floor: one inflate into a buffer
// sized beforehand, then the result string. Both per MiB of output.
void register_gunzip(size_t mib) {
  auto configure = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  // Output size in bytes: 4 MiB gives 4 << 20 = 4194304.
  size_t size = mib << 20;
  bench::register_pair(
      "gunzip without size " + std::to_string(mib) + "MiB",
      [size, mib](benchmark::State& s) {
        // The compressed input is built once; only the gunzip call is timed.
        LuaCall lua("gunzip", {gzip_zeros(size)});
        for (auto _ : s) {
          if (!lua.call()) {
            s.SkipWithError("the call returned nothing");
            break;
          }
          lua_gc(lua.L, LUA_GCCOLLECT, 0);  // the previous result is garbage
        }
        // The "per" counter holds the output size in MiB, so time per MiB is the iteration time
        // divided by it.
        s.counters["per"] = static_cast<double>(mib);
      },
      [size, mib](benchmark::State& s) {
        std::string gz = gzip_zeros(size);
        lua_State* L = luaL_newstate();
        for (auto _ : s) {
          // The floor allocates the full output (plus one byte) each iteration, since it knows the
          // size beforehand; the Lua side must grow its buffer instead.
          std::vector<unsigned char> out(size + 1);
          z_stream stream{};
          // 15 + 16 accepts only a gzip wrapper, matching gzip_zeros.
          inflateInit2(&stream, 15 + 16);
          stream.next_in = reinterpret_cast<unsigned char*>(gz.data());
          stream.avail_in = static_cast<uInt>(gz.size());
          stream.next_out = out.data();
          stream.avail_out = static_cast<uInt>(out.size());
          if (inflate(&stream, Z_FINISH) != Z_STREAM_END) s.SkipWithError("inflate failed");
          lua_pushlstring(L, reinterpret_cast<const char*>(out.data()), stream.total_out);
          inflateEnd(&stream);
          lua_settop(L, 0);
          // A full collection each iteration, as on the Lua side, so both pay the same freeing of
          // the previous result.
          lua_gc(L, LUA_GCCOLLECT, 0);
        }
        lua_close(L);
        s.counters["per"] = static_cast<double>(mib);
      },
      configure);
}

}  // namespace

int main(int argc, char** argv) {
  register_size(64, "64B");
  register_size(1024 * 1024, "1MiB");
  register_with_result_string(1024 * 1024, "1MiB");
  // Output sizes 1, 4, 16 and 64 MiB; a flat time per MiB across them means growing the buffer
  // stays linear.
  for (size_t mib : {1, 4, 16, 64}) register_gunzip(mib);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
