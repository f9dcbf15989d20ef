// Thin interface to the operator's device-information library
// (informgetdata.h) and the texts its values are rendered to. Every call asks
// for a fresh record and gives a returned handle back exactly once, on the
// success and on the failure path. No Lua here; c.capi and c.arch bind it.
// Rendering goes into buffers the caller owns, so any thread may call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "informgetdata.h"

// Sets *record to null and asks the library; returns its status, or -1
// (logged) when the library cannot be opened. The call succeeded only when
// devinfo_ok holds. A non-null *record (also after a
// non-zero status) must go back through devinfo_release exactly once.
int devinfo_get(DeviceInfoRecord** record);
inline bool devinfo_ok(int status, const DeviceInfoRecord* record) {
  return status == 0 && record != nullptr;
}
// Gives a record back; null is ignored.
void devinfo_release(DeviceInfoRecord* record);

// Tests point the library at file names that do not exist (a device
// without it).
void devinfo_names_for_test(const char* const* names);

// One whole call that copies the six bytes of the device MAC.
// 0, or -1 when the library failed (nothing logged: the caller knows why it
// asked).
[[nodiscard]] int devinfo_device_mac(uint8_t mac[6]);

// One whole call that copies the PPPoE account (zero-terminated, at most 64
// characters). 0, or -1 when the library failed.
constexpr size_t kPppoeTextSize = sizeof(DeviceInfoRecord::pppoe) + 1;
[[nodiscard]] int devinfo_pppoe(char account[kPppoeTextSize]);

// Length of a text field: up to its terminator, or the whole field when it
// has none.
size_t devinfo_text_length(const char* field, size_t width);

// Number texts: "%.1f" for the optical figures and the temperature, "%llu"
// for the 64-bit counters, plain decimal for 32-bit values. The buffer holds
// the longest "%.1f" of a double, so no text is ever cut.
constexpr size_t kNumberTextSize = 320;
void devinfo_format_tenths(double value, char text[kNumberTextSize]);
void devinfo_format_u64(uint64_t value, char text[kNumberTextSize]);
void devinfo_format_i32(int32_t value, char text[kNumberTextSize]);

// "szDeviceLanMac": the MAC texts of the non-zero addresses in order, joined
// by commas; ",,," when all four are zero. Built afresh on every call.
constexpr size_t kLanMacTextSize = 80;
void devinfo_format_lan_macs(const uint8_t macs[kLanMacCount][6], char text[kLanMacTextSize]);

// "sn": the six bytes as "%02X" each, 12 characters and a terminator.
constexpr size_t kSerialTextSize = 13;
void devinfo_format_serial(const uint8_t mac[6], char text[kSerialTextSize]);
