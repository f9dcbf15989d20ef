// Operator-library interface: value texts, and c.capi / c.arch called from
// several threads at once, each with its own interpreter, over the stand-in
// (with a fixture and with the host's own values).
#include "modules/core/devinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/openers.h"
#include "tests/unit/test_support.h"

namespace {

// Addresses print as upper-case colon-separated hex joined by commas; the cases pin that all-zero
// addresses are left out between set ones and duplicates are kept, while four zero addresses give
// three bare commas.
TEST(Devinfo, LanMacList) {
  const uint8_t A[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
  const uint8_t B[6] = {0x02, 0, 0, 0, 0, 0x0b};
  const uint8_t Z[6] = {};
  struct Case {
    const uint8_t* macs[4];
    const char* text;
  } cases[] = {
      {{Z, Z, Z, Z}, ",,,"},
      {{Z, A, Z, B}, "AA:BB:CC:DD:EE:01,02:00:00:00:00:0B"},
      {{A, Z, Z, Z}, "AA:BB:CC:DD:EE:01"},
      {{A, B, A, B}, "AA:BB:CC:DD:EE:01,02:00:00:00:00:0B,AA:BB:CC:DD:EE:01,02:00:00:00:00:0B"},
  };
  for (const Case& c : cases) {
    uint8_t macs[kLanMacCount][6];
    for (size_t i = 0; i < kLanMacCount; ++i) memcpy(macs[i], c.macs[i], 6);
    char text[kLanMacTextSize];
    memset(text, 'x', sizeof text);  // leftovers must not show
    devinfo_format_lan_macs(macs, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(Devinfo, NumberTexts) {
  char text[kNumberTextSize];
  struct Case {
    double value;
    const char* text;
  } tenths[] = {{-3.14f, "-3.1"}, {7.0f, "7.0"}, {45.67, "45.7"}, {0.0, "0.0"}};
  for (const Case& c : tenths) {
    devinfo_format_tenths(c.value, text);
    EXPECT_STREQ(text, c.text) << c.value;
  }
  // The largest double still comes out whole (309 digits and ".0").
  devinfo_format_tenths(-1.7976931348623157e308, text);
  // 312 characters plus the terminator mean kNumberTextSize holds at least 313 bytes.
  EXPECT_EQ(strlen(text), 312u);
  EXPECT_STREQ(text + 309, "8.0");
  // The largest unsigned and the most negative signed values pin the full width and the sign of
  // each text.
  devinfo_format_u64(UINT64_MAX, text);
  EXPECT_STREQ(text, "18446744073709551615");
  devinfo_format_i32(INT32_MIN, text);
  EXPECT_STREQ(text, "-2147483648");
}

TEST(Devinfo, SerialAndTextFields) {
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  char serial[kSerialTextSize];
  // The serial is the device MAC as twelve upper-case hex digits with no separators.
  devinfo_format_serial(mac, serial);
  EXPECT_STREQ(serial, "001A2B3C4D5E");
  const char field[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no terminator
  // Length is bounded by the field size: an unterminated 8-byte field counts 8, a NUL at index 3
  // gives 3.
  EXPECT_EQ(devinfo_text_length(field, sizeof field), 8u);
  EXPECT_EQ(devinfo_text_length("abc\0defgh", 8), 3u);
}

// ---------------------------------------------------------------------------
// Concurrent calls.

class DevinfoThreads : public TempDirTest {
 protected:
  DevinfoThreads() : TempDirTest("devinfo_test") {}
  void SetUp() override {
    // The skip comes before TempDirTest::SetUp, so a skipped test makes no temporary directory.
    if (!threads_start()) GTEST_SKIP() << "threads cannot start here (user-mode emulator?)";
    TempDirTest::SetUp();
    fixture_ = path("fixture.json");
    InformGetDataCounts_func(&before_);
  }
  void TearDown() override {
    // Without this, later tests would keep reading the fixture instead of the host's own values.
    unsetenv("INFORMGETDATA_FIXTURE");
    TempDirTest::TearDown();
  }

  // Every record handed out since SetUp went back exactly once.
  void ExpectAllReleased(long long calls) {
    // Equal gets and records mean every call handed out a non-null handle; equal releases mean
    // each went back; unchanged unknown_releases rules out double, null or foreign releases.
    InformGetDataCounts after;
    InformGetDataCounts_func(&after);
    EXPECT_EQ(after.gets - before_.gets, calls);
    EXPECT_EQ(after.records - before_.records, calls);
    EXPECT_EQ(after.releases - before_.releases, calls);
    EXPECT_EQ(after.unknown_releases, before_.unknown_releases);
  }

  std::string fixture_;
  InformGetDataCounts before_{};
};

// A state with c.capi and c.arch only; the globals "capi" and "arch".
lua_State* new_state() {
  // requiref with a false last argument sets no global itself; lua_setglobal takes the module
  // table it left on the stack.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "c.capi", luaopen_c_capi, 0);
  lua_setglobal(L, "capi");
  luaL_requiref(L, "c.arch", luaopen_c_arch, 0);
  lua_setglobal(L, "arch");
  return L;
}

// Runs `chunk` (which returns an error text or nil) `rounds` times on
// `threads` threads, each with its own state; returns the first error.
std::string run_threads(int threads, int rounds, const char* chunk) {
  // Each thread writes only its own slot and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<std::string> errors(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied for each thread; the rest is captured by reference, which holds because every
    // thread is joined before this function returns.
    pool.emplace_back([&, t] {
      lua_State* L = new_state();
      if (luaL_loadstring(L, chunk) != LUA_OK) {
        errors[t] = lua_tostring(L, -1);
      } else {
        for (int i = 0; i < rounds && errors[t].empty(); ++i) {
          // The loaded chunk stays at the stack bottom; each pcall consumes a copy, so it can run
          // again, and rounds stop at the first error.
          lua_pushvalue(L, -1);
          if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_isnil(L, -1))
            errors[t] = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
          lua_pop(L, 1);
        }
      }
      lua_close(L);
    });
  }
  for (std::thread& th : pool) th.join();
  for (const std::string& e : errors)
    if (!e.empty()) return e;
  return "";
}

TEST_F(DevinfoThreads, FixtureRecordsStayWhole) {
  // The fixture pins the conversions: empty LAN entries vanish, 41.26 becomes "41.3", the full
  // uint64 traffic survives as text, and the later station with a repeated MAC ("c") replaces the
  // earlier one in the table keyed by MAC.
  std::ofstream(fixture_) << R"({"szDeviceMac": "00:1A:2B:3C:4D:5E", "pppoe": "acct",
    "ponTemperature": 41.26, "recvTraffic": "18446744073709551615",
    "szDeviceLanMac": ["", "02:00:00:00:00:0B", "", "02:00:00:00:00:0D"],
    "stations": [{"szStaMac": "00:00:5E:00:53:01", "szStaName": "a"},
                 {"szStaMac": "00:00:5E:00:53:02", "szStaName": "b"},
                 {"szStaMac": "00:00:5E:00:53:01", "szStaName": "c"}]})";
  setenv("INFORMGETDATA_FIXTURE", fixture_.c_str(), 1);
  const char* chunk = R"(
    local t = capi.getucdevinfo()
    if not t then return "no record" end
    if t.szDeviceLanMac ~= "02:00:00:00:00:0B,02:00:00:00:00:0D" then return t.szDeviceLanMac end
    if t.ponTemperature ~= "41.3" then return t.ponTemperature end
    if t.recvTraffic ~= "18446744073709551615" then return t.recvTraffic end
    if t["00:00:5E:00:53:01"].szStaName ~= "c" then return "duplicate station" end
    if t["00:00:5E:00:53:02"].szStaName ~= "b" then return "station b" end
    local id = arch.init()
    if id.sn ~= "001A2B3C4D5E" then return id.sn end
    if id.get_pppoe() ~= "acct" then return "pppoe" end
  )";
  // Each round takes three records (getucdevinfo, arch.init, get_pppoe), so 8 × 100 × 3 = 2400
  // gets, records and releases.
  constexpr int kThreads = 8, kRounds = 100;
  EXPECT_EQ(run_threads(kThreads, kRounds, chunk), "");
  ExpectAllReleased(3LL * kThreads * kRounds);
}

// On the host's values the serial must be the device MAC without colons; gsub's second result is
// dropped by the comparison.
TEST_F(DevinfoThreads, HostRecordsAgree) {
  const char* chunk = R"(
    local t = capi.getucdevinfo()
    if not t then return "no record" end
    local id = arch.init()
    if id.sn ~= t.szDeviceMac:gsub(":", "") then return id.sn .. " vs " .. t.szDeviceMac end
    for _, k in ipairs({"recvTraffic", "sendTraffic", "sendSpeed", "recvSpeed", "cpuRate",
                        "memRate"}) do
      if not t[k]:match("^%d+$") then return k .. " = " .. t[k] end
    end
  )";
  // Two records per round (getucdevinfo and arch.init): 6 × 30 × 2 = 360.
  constexpr int kThreads = 6, kRounds = 30;
  EXPECT_EQ(run_threads(kThreads, kRounds, chunk), "");
  ExpectAllReleased(2LL * kThreads * kRounds);
}

TEST_F(DevinfoThreads, NativeCallsWithFailingLibrary) {
  // A non-zero status makes both native calls fail with -1 even though the fixture carries a pppoe
  // text.
  std::ofstream(fixture_) << R"({"status": 3, "pppoe": "x"})";
  setenv("INFORMGETDATA_FIXTURE", fixture_.c_str(), 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        uint8_t mac[6];
        char account[kPppoeTextSize];
        // The account text must be cleared on failure, not left undefined.
        if (devinfo_device_mac(mac) != -1 || devinfo_pppoe(account) != -1 || account[0] != '\0')
          ++wrong;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectAllReleased(4 * 50 * 2);  // a failing status still hands out a record
}

// A device without the library: the calls fail with the reason in the log,
// and once it is there the next call opens it.
using DevinfoWithoutLibrary = TempDirTest;

// devinfo_names_for_test replaces the null-terminated list of library names tried; the arrays are
// static because the list must outlive this call.
TEST_F(DevinfoWithoutLibrary, CallsFailUntilTheLibraryIsThere) {
  log_to_file("error");
  static const char* const kAbsent[] = {"libinformgetdata-absent.so", nullptr};
  static const char* const kReal[] = {"libinformgetdata.so", nullptr};
  devinfo_names_for_test(kAbsent);
  uint8_t mac[6];
  EXPECT_EQ(devinfo_device_mac(mac), -1);
  EXPECT_NE(log_text().find("[error][devinfo_get]: the device-information library not available "
                            "(libinformgetdata-absent.so not found)\n"),
            std::string::npos)
      << log_text();
  devinfo_names_for_test(kReal);
  // The earlier failure is not remembered, so the first call after the name changes loads the
  // library and succeeds.
  EXPECT_EQ(devinfo_device_mac(mac), 0);
}

}  // namespace
