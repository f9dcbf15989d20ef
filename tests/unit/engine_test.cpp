// Engine creation, script bundles and the start calls, against real files in
// a temporary script directory. Log lines are captured through a log file.
#include "host/engine.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bundle.h"
#include "common/log.h"
#include "host/host_context.h"
#include "tests/unit/test_support.h"
#include "tools/bundle_pack.h"

namespace {

using Bytes = std::vector<unsigned char>;

// SOURCE records the chunk name, lcmd_boot its two arguments with their count (so a nil data path
// still counts), and lcmd_init every argument packed; INIT_RESULT is unset, so lcmd_init returns
// nil.
const char kApp[] =
    "SOURCE = debug.getinfo(1, 'S').source\n"
    "function lcmd_boot(tmp, data) BOOT = {tmp, data, n = select('#', tmp, data)} end\n"
    "function lcmd_init(...) INIT = table.pack(...) return INIT_RESULT end\n"
    "function lcmd_runmsg(m) return 'ok', nil end\n";

// kVersion is written into the header and must come back in bundle_version; kTail is the tail from
// which the AES key is derived.
const unsigned char kVersion[4] = {1, 2, 3, 4};
const unsigned char kTail[4] = {0xde, 0xad, 0xbe, 0xef};

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes pack(const std::string& source) {
  Bytes bundle;
  EXPECT_EQ(encode_bundle(reinterpret_cast<const unsigned char*>(source.data()), source.size(),
                          kVersion, kTail, &bundle),
            0);
  return bundle;
}

// compress2 writes a zlib stream and shrinks size to the real length; the unused rest is cut off.
Bytes deflated(const std::string& source) {
  uLongf size = compressBound(source.size());
  Bytes out(size);
  compress2(out.data(), &size, reinterpret_cast<const unsigned char*>(source.data()), source.size(),
            9);
  out.resize(size);
  return out;
}

// A bundle around an arbitrary plaintext, with every header field chosen by
// the caller; the payload is zero-padded and encrypted like the packer's.
Bytes seal(Bytes plain, uint32_t compressed, uint32_t uncompressed,
           const unsigned char tail[4] = kTail) {
  // Zero padding to whole 16-byte blocks, as AES-ECB needs: 20 bytes become 32.
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  unsigned char key[16];
  // The key always comes from kTail whatever tail is passed, so a different tail leaves a header
  // that no longer matches the key.
  bundle_make_key(kTail, key);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key, 128);
  for (size_t i = 0; i < plain.size(); i += 16) {
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, &plain[i], &plain[i]);
  }
  mbedtls_aes_free(&aes);
  // A 24-byte header: magic, total file length (24 plus the payload), compressed and uncompressed
  // lengths, four version bytes and the tail.
  BundleHeader header{kBundleMagic, static_cast<uint32_t>(24 + plain.size()),
                      compressed,   uncompressed,
                      {1, 2, 3, 4}, {tail[0], tail[1], tail[2], tail[3]}};
  Bytes out(24 + plain.size());
  bundle_header_write(header, out.data());
  std::copy(plain.begin(), plain.end(), out.begin() + 24);
  return out;
}

// Overwrites one 32-bit header field; offset 0 is the magic, 4 the file length and 8 the
// compressed length.
Bytes with_u32(Bytes bundle, size_t offset, uint32_t value) {
  bundle_put_u32(&bundle[offset], value);
  return bundle;
}

class EngineTest : public TempDirTest {
 protected:
  EngineTest() : TempDirTest("vireo-engine") {}
  // The host context is shared across tests, so each starts with no engine and no version;
  // TearDown closes any engine left.
  void SetUp() override {
    TempDirTest::SetUp();
    log_to_file("debug");
    HostContext& context = host_context();
    context.main_engine = nullptr;
    context.bundle_version = 0;
  }
  void TearDown() override {
    HostContext& context = host_context();
    if (context.main_engine != nullptr) lua_close(context.main_engine);
    context.main_engine = nullptr;
    TempDirTest::TearDown();
  }

  void write(const std::string& name, const Bytes& data) {
    std::ofstream(dir_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  void write(const std::string& name, const std::string& text) { write(name, bytes_of(text)); }

  std::string global_string(lua_State* L, const char* chunk) {
    luaL_dostring(L, chunk);
    std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<none>";
    lua_pop(L, 1);
    return value;
  }
};

TEST_F(EngineTest, PackerOutputDecodesToTheSource) {
  // A long, highly compressible source; the payload after the 24-byte header must be whole AES
  // blocks and the uncompressed length the source's.
  std::string source(5000, 'x');
  source += kApp;
  Bytes bundle = pack(source);
  ASSERT_TRUE(is_script_bundle(bundle.data(), bundle.size()));
  EXPECT_EQ((bundle.size() - 24) % 16, 0u);
  BundleHeader header = bundle_header_read(bundle.data());
  EXPECT_EQ(header.file_length, bundle.size());
  EXPECT_EQ(header.uncompressed_length, source.size());
  size_t length = 0;
  // The decoded chunk is malloc'd and owned by the caller.
  unsigned char* chunk = decode_bundle(header, bundle.data() + 24, bundle.size() - 24, &length);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk), length), source);
  free(chunk);
}

TEST_F(EngineTest, BundleVersionAndRootpathReachTheEngine) {
  // When both files exist init.bin wins; init.lua raises, so any attempt to run it would fail the
  // test.
  write("init.bin", pack(kApp));
  write("init.lua", "error('init.lua must not run')");
  lua_State* L = create_engine(dir_.c_str());
  ASSERT_NE(L, nullptr) << log_text();
  uint32_t version = host_context().bundle_version.load();
  // The version is the header's four bytes copied as they are, so its memory matches kVersion in
  // host byte order.
  EXPECT_EQ(memcmp(&version, kVersion, 4), 0);
  EXPECT_EQ(global_string(L, "return rootpath"), dir_);
  EXPECT_EQ(global_string(L, "return SOURCE"), "init.bin");
  // The engine defines the CENUM table before the application runs.
  EXPECT_EQ(global_string(L, "return tostring(CENUM.APP_RETCODE_ERROR)"), "129");
  EXPECT_EQ(lua_gettop(L), 0);
  lua_close(L);
  EXPECT_EQ(log_text(), "");
}

// Every script that must not make an engine, with the one log line expected
// from it ("" when the failure is silent and left to the caller).
TEST_F(EngineTest, ScriptsThatMakeNoEngine) {
  // Malformed inputs: n is the raw stream's length, source_length excludes kApp's terminating NUL,
  // truncated drops the last block, and odd_payload adds one byte while fixing the file length so
  // only the block count is wrong.
  Bytes good = pack(kApp);
  Bytes stream = deflated(kApp);
  uint32_t n = static_cast<uint32_t>(stream.size());
  uint32_t source_length = sizeof kApp - 1;
  Bytes garbage_after = stream;
  garbage_after.insert(garbage_after.end(), {'j', 'u', 'n', 'k'});
  const unsigned char other_tail[4] = {0, 0, 0, 1};
  Bytes truncated(good.begin(), good.end() - 16);
  Bytes odd_payload = good;
  odd_payload.push_back(0);
  bundle_put_u32(&odd_payload[4], static_cast<uint32_t>(odd_payload.size()));

  struct Case {
    const char* name;
    std::function<void()> place;
    const char* log;
  };
  // Inputs failing the header checks are handed to luaL_dofile and log its failure; bundles with a
  // valid header that fail to decrypt or inflate are silent.
  const Case cases[] = {
      {"no script", [] {},
       "[lcmd_load_file]: no application: neither DIR/init.bin nor DIR/init.lua exists"},
      {"truncated bundle", [&] { write("init.bin", truncated); },
       "[lcmd_load_file]: luaL_dofile init.bin failed :"},
      {"wrong magic", [&] { write("init.bin", with_u32(good, 0, 0x20180413)); },
       "[lcmd_load_file]: luaL_dofile init.bin failed :"},
      {"file length off by one",
       [&] { write("init.bin", with_u32(good, 4, static_cast<uint32_t>(good.size() + 1))); },
       "[lcmd_load_file]: luaL_dofile init.bin failed :"},
      {"compressed length beyond the file",
       [&] { write("init.bin", with_u32(good, 8, static_cast<uint32_t>(good.size()))); },
       "[lcmd_load_file]: luaL_dofile init.bin failed :"},
      {"ciphertext not whole blocks", [&] { write("init.bin", odd_payload); }, ""},
      {"wrong key tail", [&] { write("init.bin", seal(stream, n, source_length, other_tail)); },
       ""},
      {"garbage after the stream",
       [&] { write("init.bin", seal(garbage_after, n + 4, source_length)); }, ""},
      {"stream shorter than its length field",
       [&] { write("init.bin", seal(stream, n, source_length + 1)); }, ""},
      {"impossible uncompressed length", [&] { write("init.bin", seal(stream, n, 0xFFFFFFF0u)); },
       ""},
      {"compressed length cuts the stream",
       [&] { write("init.bin", seal(stream, n - 1, source_length)); }, ""},
      {"init.bin unreadable, init.lua present",
       [&] {
         // A directory named init.bin exists but cannot be read, and init.lua beside it must not
         // be used.
         mkdir((dir_ + "/init.bin").c_str(), 0755);
         write("init.lua", kApp);
       },
       "[lcmd_load_file]: DIR/init.bin cannot be read as the application (init.lua is not tried "
       "while init.bin exists)"},
      {"script raises while loading", [&] { write("init.lua", "error('boom')"); },
       "[lcmd_load_file]: luaL_dofile init.lua failed :[string \"init.lua\"]:1: boom"},
      {"syntax error", [&] { write("init.lua", "function ("); },
       "[lcmd_load_file]: luaL_dofile init.lua failed :"},
      // A missing entry point is named; bundles that decode to nothing stay
      // silent (the caller's "failed init lua state" is their only line).
      {"lcmd_init missing", [&] { write("init.lua", "function lcmd_runmsg() end"); },
       "[create_engine]: the application in DIR defines no function lcmd_init"},
      {"lcmd_runmsg missing", [&] { write("init.lua", "function lcmd_init() end"); },
       "[create_engine]: the application in DIR defines no function lcmd_runmsg"},
      {"lcmd_init not a function",
       [&] { write("init.lua", "lcmd_init = 1 function lcmd_runmsg() end"); },
       "[create_engine]: the application in DIR defines no function lcmd_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The glob sits outside the quotes so it expands; -r also removes the init.bin directory.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'/init.*").c_str()), 0);
    // Truncating the log keeps each case's lines apart.
    std::ofstream(log_, std::ios::trunc);
    c.place();
    lua_State* L = create_engine(dir_.c_str());
    EXPECT_EQ(L, nullptr);
    if (L != nullptr) lua_close(L);
    std::string log = log_text();
    if (c.log[0] == '\0') {
      EXPECT_EQ(log, "");
    } else {
      std::string expected = std::string("[fatal]") + c.log;
      // Every DIR in the expected text becomes the real directory.
      for (size_t at; (at = expected.find("DIR")) != std::string::npos;) {
        expected.replace(at, 3, dir_);
      }
      EXPECT_NE(log.find(expected), std::string::npos) << log;
    }
  }
}

TEST_F(EngineTest, InitAllPassesPathsAndStartMessages) {
  write("init.lua", kApp);
  const char* messages[] = {
      "{\"subtype\":\"sys\", \"action\":\"set_log\", \"level\":\"error\"}", "",
      "{\"subtype\":\"arch\", \"action\":\"set_heid\", \"heid\":\"gateway\"}"};
  // A null data path clears has_datapath and reaches lcmd_boot as nil (n is 2); lcmd_init gets the
  // config path then each message, the empty one kept, so INIT.n is 4.
  ASSERT_EQ(lcmd_init_all(dir_.c_str(), "/tmp/t", nullptr, "/prog/config", 3, messages), 0)
      << log_text();
  lua_State* L = host_context().main_engine;
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(global_string(L, "return BOOT[1] .. ',' .. tostring(BOOT[2]) .. ',' .. BOOT.n"),
            "/tmp/t,nil,2");
  EXPECT_EQ(global_string(L, "return INIT.n .. '|' .. table.concat(INIT, '|')"),
            std::string("4|/prog/config|") + messages[0] + "||" + messages[2]);
  EXPECT_EQ(host_context().luapath, dir_);
  EXPECT_EQ(host_context().tmppath, "/tmp/t");
  EXPECT_FALSE(host_context().has_datapath);
}

// Start failures after the engine exists, each with its one fatal line.
TEST_F(EngineTest, InitAllFailures) {
  // Every script defines lcmd_runmsg so the engine can be created and the failure lies in the
  // start calls.
  const std::string runmsg = "function lcmd_runmsg() end\n";
  struct Case {
    const char* name;
    std::string script;
    int result;
    const char* log;
  };
  // The first case makes no engine, so app_lcmd_init's line is the only one; a returned string or
  // number fails with its text, while false or a table succeeds and keeps the engine.
  const Case cases[] = {
      {"no engine", "error('x')", -1, "[fatal][app_lcmd_init]: failed init lua state"},
      {"lcmd_boot missing", runmsg + "function lcmd_init() end", -1,
       "[fatal][lcmd_boot]: lcmd_boot failed :attempt to call a nil value"},
      {"lcmd_boot raises",
       runmsg + "function lcmd_init() end function lcmd_boot() error('nope', 0) end", -1,
       "[fatal][lcmd_boot]: lcmd_boot failed :nope"},
      {"lcmd_init raises",
       runmsg + "function lcmd_boot() end function lcmd_init() error('bad', 0) end", -1,
       "[fatal][app_lcmd_init]: pcall lcmd_init failed :bad"},
      {"lcmd_init returns a string",
       runmsg + "function lcmd_boot() end function lcmd_init() return 'no db' end", -1,
       "[fatal][app_lcmd_init]: lcmd_init return failed :no db"},
      {"lcmd_init returns a number",
       runmsg + "function lcmd_boot() end function lcmd_init() return 7 end", -1,
       "[fatal][app_lcmd_init]: lcmd_init return failed :7"},
      {"lcmd_init returns false",
       runmsg + "function lcmd_boot() end function lcmd_init() return false end", 0, ""},
      {"lcmd_init returns a table",
       runmsg + "function lcmd_boot() end function lcmd_init() return {} end", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(log_, std::ios::trunc);
    write("init.lua", c.script);
    const char* none[] = {""};
    EXPECT_EQ(lcmd_init_all(dir_.c_str(), "/tmp", "/data", "/config", 1, none), c.result);
    std::string log = log_text();
    if (c.log[0] == '\0') {
      EXPECT_EQ(log, "");
      EXPECT_NE(host_context().main_engine, nullptr);
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_EQ(host_context().main_engine, nullptr);
    }
    // Closing any kept engine lets the next case start without one.
    if (host_context().main_engine != nullptr) lua_close(host_context().main_engine);
    host_context().main_engine = nullptr;
  }
}

}  // namespace
