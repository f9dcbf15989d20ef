// A device without libpcap: "pcap" is there with all its functions, a capture
// fails with a clear error (returned and logged), and once the library is
// there the next open loads it. The library name is pointed at a file that
// does not exist, as on such a device.
#include "modules/security/pcap_library.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/openers.h"
#include "tests/unit/test_support.h"

namespace {

using PcapLibraryTest = TempDirTest;

const char* const kAbsent[] = {"libpcap-absent.so.0", nullptr};

// Runs `code` (which returns values) in a state holding "pcap" as a global;
// the results as one text, joined by '|'.
std::string run(lua_State* L, const char* code) {
  int top = lua_gettop(L);
  if (luaL_dostring(L, code) != LUA_OK) return std::string("error: ") + lua_tostring(L, -1);
  std::string text;
  for (int i = top + 1; i <= lua_gettop(L); ++i) {
    if (i > top + 1) text += "|";
    text += luaL_tolstring(L, i, nullptr);
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return text;
}

TEST_F(PcapLibraryTest, WithoutLibpcapTheModuleStaysAndCaptureFailsClearly) {
  log_to_file("error");
  pcap_library_names_for_test(kAbsent);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "pcap", luaopen_pcap, 1);
  lua_pop(L, 1);

  EXPECT_EQ(run(L,
                "return pcap._LIB_VERSION, pcap.tv2secs(1, 500000), "
                "pcap.open_live_immediate == pcap.open_live"),
            "libpcap depends on os lib|1.5|true");
  const char* kOpen = "return pcap.open_live('lo')";
  EXPECT_EQ(run(L, kOpen), "nil|libpcap not available (libpcap-absent.so.0 not found)");
  EXPECT_NE(
      log_text().find(
          "[error][lpcap_open_live]: libpcap not available (libpcap-absent.so.0 not found)\n"),
      std::string::npos)
      << log_text();
  // The failed attempt leaves nothing behind: the library, once there, loads.
  char error[PCAP_ERRBUF_SIZE] = "";
  static const char* const kReal[] = {"libpcap.so.0.8", "libpcap.so.1", nullptr};
  pcap_library_names_for_test(kReal);
  EXPECT_NE(pcap_library(error), nullptr) << error;
  EXPECT_NE(run(L, kOpen).rfind("nil|libpcap not available", 0), 0u);
  lua_close(L);
}

}  // namespace
