// Operator-library calls and value texts; see devinfo.h.
#include "modules/core/devinfo.h"

#include <stdio.h>
#include <string.h>

#include "common/log.h"
#include "modules/core/lazy_library.h"
#include "modules/core/sys_net_core.h"

namespace {

// The library is opened at the first call, from the daemon's own directory
// (its run path): a process that never asks, CLI_client or an application
// that does not read the identity, never maps it.
const char* const kNames[] = {"libinformgetdata.so", nullptr};

decltype(&InformGetData_func) g_get;
decltype(&InformReleaseData_func) g_release;

const LazySymbol kSymbols[] = {
    {"InformGetData_func", reinterpret_cast<void**>(&g_get)},
    {"InformReleaseData_func", reinterpret_cast<void**>(&g_release)},
};

LazyLibrary g_library("the device-information library", kNames, kSymbols,
                      sizeof kSymbols / sizeof kSymbols[0]);

}  // namespace

int devinfo_get(DeviceInfoRecord** record) {
  *record = nullptr;
  char error[256];
  if (!g_library.load(error, sizeof error)) {
    LOG_ERROR("devinfo_get", "%s", error);
    return -1;
  }
  return g_get(record);
}

// A record exists only once the library is loaded.
void devinfo_release(DeviceInfoRecord* record) {
  if (record != nullptr) g_release(record);
}

void devinfo_names_for_test(const char* const* names) { g_library.set_names_for_test(names); }

namespace {

// get; read(record) only on success; release whatever came back. 0 / -1.
template <typename Read>
int devinfo_call(Read read) {
  DeviceInfoRecord* record = nullptr;
  int status = devinfo_get(&record);
  bool ok = devinfo_ok(status, record);
  if (ok) read(*record);
  devinfo_release(record);
  return ok ? 0 : -1;
}

}  // namespace

int devinfo_device_mac(uint8_t mac[6]) {
  return devinfo_call([mac](const DeviceInfoRecord& r) { memcpy(mac, r.szDeviceMac, 6); });
}

int devinfo_pppoe(char account[kPppoeTextSize]) {
  account[0] = '\0';
  return devinfo_call([account](const DeviceInfoRecord& r) {
    size_t n = devinfo_text_length(r.pppoe, sizeof r.pppoe);
    memcpy(account, r.pppoe, n);
    account[n] = '\0';
  });
}

size_t devinfo_text_length(const char* field, size_t width) { return strnlen(field, width); }

void devinfo_format_tenths(double value, char text[kNumberTextSize]) {
  snprintf(text, kNumberTextSize, "%.1f", value);
}

void devinfo_format_u64(uint64_t value, char text[kNumberTextSize]) {
  snprintf(text, kNumberTextSize, "%llu", static_cast<unsigned long long>(value));
}

void devinfo_format_i32(int32_t value, char text[kNumberTextSize]) {
  snprintf(text, kNumberTextSize, "%d", static_cast<int>(value));
}

void devinfo_format_lan_macs(const uint8_t macs[kLanMacCount][6], char text[kLanMacTextSize]) {
  // Four MAC texts and three commas take 71 characters: nothing is cut.
  size_t used = 0;
  text[0] = '\0';
  for (size_t i = 0; i < kLanMacCount; ++i) {
    static const uint8_t kZero[6] = {};
    if (memcmp(macs[i], kZero, 6) == 0) continue;
    used += snprintf(text + used, kLanMacTextSize - used, "%s,", format_mac(macs[i]).text);
  }
  if (used == 0) {
    snprintf(text, kLanMacTextSize, ",,,");
    return;
  }
  text[used - 1] = '\0';  // the last comma
}

void devinfo_format_serial(const uint8_t mac[6], char text[kSerialTextSize]) {
  snprintf(text, kSerialTextSize, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
}
