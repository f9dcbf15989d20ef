// c.crypto failure reports: which calls log which exact line (level error,
// the function's tag), which fail silently, and what goes to standard output.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <lua.hpp>
#include <sstream>
#include <string>

#include "common/log.h"
#include "modules/openers.h"
#include "tests/unit/test_support.h"

namespace {

class CryptoLog : public TempDirTest {
 protected:
  CryptoLog() : TempDirTest("crypto_log_test") {}
  // Logging at error level goes to the temporary file; requiref puts the module in package.loaded
  // so the chunks' require finds it, and the pop removes the copy it leaves on the stack.
  void SetUp() override {
    TempDirTest::SetUp();
    log_to_file("error");
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    luaL_requiref(L_, "c.crypto", luaopen_c_crypto, 0);
    lua_pop(L_, 1);
  }

  void TearDown() override {
    lua_close(L_);
    TempDirTest::TearDown();
  }

  // Runs `call` (an expression on `c`) and returns how many values it gave.
  int run(const std::string& call) {
    // Removing the log before each chunk makes log_text show this call's output only.
    unlink(log_.c_str());
    // select('#', ...) counts every result including trailing nils, so a call returning nothing
    // gives 0 and one returning nil gives 1; prk is 32 bytes long, a valid key where one is
    // needed.
    std::string chunk =
        "local c = require 'c.crypto'\n"
        "local prk = ('k'):rep(32)\n"
        "return select('#', " +
        call + ")";
    EXPECT_EQ(luaL_dostring(L_, chunk.c_str()), LUA_OK) << lua_tostring(L_, -1);
    // If the chunk fails, the error text is on top and lua_tointeger gives 0, which the EXPECT
    // above has already reported.
    int count = static_cast<int>(lua_tointeger(L_, -1));
    lua_settop(L_, 0);
    return count;
  }

  lua_State* L_ = nullptr;
};

struct LoggedCase {
  const char* call;
  const char* line;  // what follows the time stamp
};

// Every call here returns no values and logs one line at level error tagged with the C function,
// gcm_encrypt and gcm_decrypt sharing gcm_crypt; lengths must be integers (32.0 and '32' are
// format errors), 0 and 1 << 32 are out of range, a 15-byte key is refused and decrypt's message
// carries the input length.
TEST_F(CryptoLog, EachFailureLogsOneExactLine) {
  const LoggedCase cases[] = {
      {"c.md5()", "[error][lcrypto_md5]: wrong format"},
      {"c.md5('a', 'b')", "[error][lcrypto_md5]: wrong format"},
      {"c.md5({})", "[error][lcrypto_md5]: wrong format"},
      {"c.md5sum()", "[error][lcrypto_md5sum]: wrong format"},
      {"c.sha1(true)", "[error][lcrypto_sha1]: wrong format"},
      {"c.hmac('SHA256', 'm')", "[error][lcrypto_hmac]: wrong format"},
      {"c.hkdf_extract('SHA256', 's', {})", "[error][lcrypto_hkdf_extract]: wrong format"},
      {"c.hkdf_expand('SHA256', prk, 'i', 32.0)", "[error][lcrypto_hkdf_expand]: wrong format"},
      {"c.hkdf_expand('SHA256', prk, 'i', '32')", "[error][lcrypto_hkdf_expand]: wrong format"},
      {"c.hkdf_expand('SHA256', prk, 'i', 0)", "[error][lcrypto_hkdf_expand]: wrong value"},
      {"c.hkdf_expand('SHA256', prk, 'i', 1 << 32)", "[error][lcrypto_hkdf_expand]: wrong value"},
      {"c.hkdf('SHA256', 's', 'k', 'i')", "[error][lcrypto_hkdf]: wrong format"},
      {"c.hkdf('SHA256', 's', 'k', 'i', -1)", "[error][lcrypto_hkdf]: wrong value"},
      {"c.encrypt('data')", "[error][lcrypto_encrypt]: wrong format"},
      {"c.encrypt('data', 'fifteen bytes..')", "[error][lcrypto_encrypt]: wrong format"},
      {"c.encrypt('data', prk, 'CBC')", "[error][lcrypto_encrypt]: failed to encrypt"},
      {"c.decrypt({}, prk)", "[error][lcrypto_decrypt]: wrong format"},
      {"c.decrypt(('x'):rep(15), prk)", "[error][lcrypto_decrypt]: wrong len(15) for decrypt"},
      {"c.decrypt(('x'):rep(16), prk, 'xyz')", "[error][lcrypto_decrypt]: failed to decrypt"},
      {"c.gcm_encrypt('d', prk, 'iv')", "[error][gcm_crypt]: wrong format"},
      {"c.gcm_decrypt('d', prk, 'iv', '', '')", "[error][gcm_crypt]: wrong format"},
      {"c.zip('data')", "[error][lcrypto_zip]: wrong format"},
      {"c.zip('data', 64.0)", "[error][lcrypto_zip]: wrong format"},
      {"c.unzip('data', '10')", "[error][lcrypto_unzip]: wrong format"},
      {"c.unzip('not a zlib stream', 10)", "[error][lcrypto_unzip]: failed to unzip"},
      {"c.gunzip()", "[error][lcrypto_gunzip]: wrong format"},
      {"c.gunzip('a', 1, 2)", "[error][lcrypto_gunzip]: wrong format"},
      {"c.gunzip('a', 1.5)", "[error][lcrypto_gunzip]: wrong format"},
      {"c.gunzip('not a gzip stream')", "[error][lcrypto_gunzip]: failed to unzip"},
  };
  for (const LoggedCase& c : cases) {
    EXPECT_EQ(run(c.call), 0) << c.call;
    std::string text = log_text();
    // "[YYYY-mm-dd HH:MM:SS]" then the expected part and one line end.
    ASSERT_GT(text.size(), 21u) << c.call;
    // Positions 0 and 20 are the brackets of the 21-character time stamp.
    EXPECT_EQ(text[0], '[') << c.call;
    EXPECT_EQ(text[20], ']') << c.call;
    EXPECT_EQ(text.substr(21), std::string(c.line) + "\n") << c.call;
  }
}

// These failures return nothing yet log nothing: a lower-case digest name, an unknown one, a
// 5-byte key for expand, an hkdf length of 8161 (one past 255 blocks of 32 bytes), a 20-byte GCM
// key and an empty IV.
TEST_F(CryptoLog, SilentFailuresLogNothing) {
  const char* const calls[] = {
      "c.hmac('sha256', 'm', 'k')",
      "c.hkdf_extract('nope', 's', 'k')",
      "c.hkdf_expand('SHA256', 'short', 'i', 10)",
      "c.hkdf('SHA256', 's', 'k', 'i', 8161)",
      "c.gcm_encrypt('d', ('k'):rep(20), 'iv', '')",
      "c.gcm_decrypt('d', prk, '', '')",
  };
  for (const char* call : calls) {
    EXPECT_EQ(run(call), 0) << call;
    EXPECT_EQ(log_text(), "") << call;
  }
  // md5sum of a missing file returns one value, still without a log line.
  EXPECT_EQ(run("c.md5sum('/nonexistent/file')"), 1);
  EXPECT_EQ(log_text(), "");
}

TEST_F(CryptoLog, ZipFailurePrintsOnStandardOutput) {
  testing::internal::CaptureStdout();
  // A room of 10 bytes cannot hold the compressed text, so zip fails; its only report goes to
  // standard output, not the log.
  int count = run("c.zip(('some long text to compress '):rep(20), 10)");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "deflate error(0)");  // no line end, by design of the message
  EXPECT_EQ(log_text(), "");
}

}  // namespace
