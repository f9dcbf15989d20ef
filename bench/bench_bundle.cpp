// Decoding a 50 KB application bundle (header check, AES-128-ECB, inflate)
// against raw mbed TLS AES-ECB and one zlib inflate of the same bytes.
#include <mbedtls/aes.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/bundle.h"
#include "tools/bundle_pack.h"

namespace {

// Size of the generated Lua source in bytes; make_application cuts its text to exactly this
// length.
constexpr size_t kApplicationSize = 50 * 1024;

// Encoded bundle built once by main before any benchmark runs; both benchmarks only read it.
std::vector<unsigned char> g_bundle;

// Lua source that compresses like real application code: varied handlers.
std::string make_application() {
  std::string source = "local handlers = {}\n";
  // Appends one handler per pass until the text reaches the target size, so the last pass usually
  // overshoots and the resize below trims it.
  for (int i = 0; source.size() < kApplicationSize; ++i) {
    char function[256];
    // The numbers change with the index so the text is not one repeated block: for i = 20 the
    // default is 20*7%113 = 27 and the factor is 20%17+1 = 4.
    snprintf(function, sizeof function,
             "handlers.action_%d = function(request)\n"
             "  local value = (request.value or %d) * %d + #tostring(request.name)\n"
             "  return {result = 0, value = value, name = \"handler %d\"}\n"
             "end\n",
             i, i * 7 % 113, i % 17 + 1, i);
    source += function;
  }
  // The cut may end mid-function; here the text is only encoded and decoded, never run.
  source.resize(kApplicationSize);
  return source;
}

void BM_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration times the whole decoder path: header check, header read, then decoding of the
    // bytes after the header.
    if (!is_script_bundle(g_bundle.data(), g_bundle.size())) {
      state.SkipWithError("not a bundle");
      break;
    }
    BundleHeader header = bundle_header_read(g_bundle.data());
    size_t chunk_length = 0;
    // The chunk is heap memory released with free; a null result ends the run as an error.
    unsigned char* chunk = decode_bundle(header, g_bundle.data() + kBundleHeaderSize,
                                         g_bundle.size() - kBundleHeaderSize, &chunk_length);
    if (chunk == nullptr) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(chunk);
    free(chunk);
  }
}

void BM_floor(benchmark::State& state) {
  // Header parsing and key derivation run once, outside the timed loop, so the floor times only
  // AES and inflate.
  BundleHeader header = bundle_header_read(g_bundle.data());
  const unsigned char* payload = g_bundle.data() + kBundleHeaderSize;
  size_t payload_length = g_bundle.size() - kBundleHeaderSize;
  unsigned char key[kBundleKeySize];
  bundle_make_key(header.key_tail, key);
  for (auto _ : state) {
    unsigned char* plain = static_cast<unsigned char*>(malloc(payload_length));
    unsigned char* chunk = static_cast<unsigned char*>(malloc(header.uncompressed_length + 1));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // The key schedule is rebuilt each iteration, as a fresh decode needs it.
    mbedtls_aes_setkey_dec(&aes, key, 128);
    for (size_t offset = 0; offset < payload_length; offset += 16) {
      mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, payload + offset, plain + offset);
    }
    mbedtls_aes_free(&aes);
    z_stream stream{};
    inflateInit(&stream);
    stream.next_in = plain;
    // Only compressed_length bytes of the decrypted payload go to inflate; any bytes after them
    // are ignored.
    stream.avail_in = header.compressed_length;
    stream.next_out = chunk;
    stream.avail_out = header.uncompressed_length + 1;
    // With Z_FINISH in one call, only Z_STREAM_END counts as success; a stream that needs more
    // room or more input returns another code.
    int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    free(plain);
    if (status != Z_STREAM_END) {
      free(chunk);
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(chunk);
    free(chunk);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = make_application();
  const unsigned char version[4] = {1, 2, 3, 4};
  const unsigned char key_tail[4] = {0xde, 0xad, 0xbe, 0xef};
  // version and key_tail are fixed header bytes; a nonzero return exits with status 2 before
  // anything is registered.
  if (encode_bundle(reinterpret_cast<const unsigned char*>(source.data()), source.size(), version,
                    key_tail, &g_bundle) != 0) {
    fprintf(stderr, "encode_bundle failed\n");
    return 2;
  }
  bench::register_pair("bundle decode 50 KB", BM_ours, BM_floor,
                       [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
