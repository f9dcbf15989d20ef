// The operator's device-information library (libinformgetdata.so): the
// record it hands out and its two functions. The daemon and the stand-in
// built from this folder share this header, so both agree on the layout; on
// the 32-bit ARM devices it is the operator's layout, checked below.
//
// Calling order at every call site: set the handle to null, call
// InformGetData_func, read the record only when the status is 0 and the
// handle is set, then give a non-null handle back with InformReleaseData_func
// exactly once (also after a non-zero status).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kLanMacCount = 4;

struct StationRecord {
  int32_t StaOnlineTime;
  char szStaName[32];
  char pszStaType[16];
  uint8_t szStaMac[6];
  char szStaIP[16];
  char szStaBrand[64];
  char szStaOS[66];
  int32_t StaWIFIIntensity;
  int32_t StaSpeed;
  uint64_t StaRecvTraffic;
  uint64_t StaSendTraffic;
  int32_t status;
  char szRadioType[8];
  char szWifiProtocol[16];
  int32_t connectionType;
  int32_t usBandwidth;
  int32_t dsBandwidth;
  int32_t usGuaranteeBandwidth;
  int32_t dsGuaranteeBandwidth;
  int32_t upSpeed;
  int32_t downSpeed;
};

struct DeviceInfoRecord {
  char pppoe[64];
  float ponTXPower;
  float ponRXPower;
  uint8_t szDeviceMac[6];
  int32_t onlineTime;
  uint64_t recvTraffic;
  uint64_t sendTraffic;
  uint64_t sendSpeed;
  uint64_t recvSpeed;
  int32_t cpuRate;
  int32_t memRate;
  uint8_t szDeviceLanMac[kLanMacCount][6];
  double ponTemperature;
  int32_t StaInfoNum;
  StationRecord* stations;  // StaInfoNum records, or null
};

// The operator's offsets hold wherever 64-bit members are 8-byte aligned;
// only the station pointer (and so the record's size) depends on the target.
#if defined(__arm__) || defined(__aarch64__) || defined(__x86_64__)
static_assert(offsetof(DeviceInfoRecord, ponTXPower) == 64);
static_assert(offsetof(DeviceInfoRecord, ponRXPower) == 68);
static_assert(offsetof(DeviceInfoRecord, szDeviceMac) == 72);
static_assert(offsetof(DeviceInfoRecord, onlineTime) == 80);
static_assert(offsetof(DeviceInfoRecord, recvTraffic) == 88);
static_assert(offsetof(DeviceInfoRecord, sendTraffic) == 96);
static_assert(offsetof(DeviceInfoRecord, sendSpeed) == 104);
static_assert(offsetof(DeviceInfoRecord, recvSpeed) == 112);
static_assert(offsetof(DeviceInfoRecord, cpuRate) == 120);
static_assert(offsetof(DeviceInfoRecord, memRate) == 124);
static_assert(offsetof(DeviceInfoRecord, szDeviceLanMac) == 128);
static_assert(offsetof(DeviceInfoRecord, ponTemperature) == 152);
static_assert(offsetof(DeviceInfoRecord, StaInfoNum) == 160);

static_assert(offsetof(StationRecord, szStaName) == 4);
static_assert(offsetof(StationRecord, pszStaType) == 36);
static_assert(offsetof(StationRecord, szStaMac) == 52);
static_assert(offsetof(StationRecord, szStaIP) == 58);
static_assert(offsetof(StationRecord, szStaBrand) == 74);
static_assert(offsetof(StationRecord, szStaOS) == 138);
static_assert(offsetof(StationRecord, StaWIFIIntensity) == 204);
static_assert(offsetof(StationRecord, StaSpeed) == 208);
static_assert(offsetof(StationRecord, StaRecvTraffic) == 216);
static_assert(offsetof(StationRecord, StaSendTraffic) == 224);
static_assert(offsetof(StationRecord, status) == 232);
static_assert(offsetof(StationRecord, szRadioType) == 236);
static_assert(offsetof(StationRecord, szWifiProtocol) == 244);
static_assert(offsetof(StationRecord, connectionType) == 260);
static_assert(offsetof(StationRecord, usBandwidth) == 264);
static_assert(offsetof(StationRecord, dsBandwidth) == 268);
static_assert(offsetof(StationRecord, usGuaranteeBandwidth) == 272);
static_assert(offsetof(StationRecord, dsGuaranteeBandwidth) == 276);
static_assert(offsetof(StationRecord, upSpeed) == 280);
static_assert(offsetof(StationRecord, downSpeed) == 284);
static_assert(sizeof(StationRecord) == 288);
#endif
#if defined(__arm__)
static_assert(offsetof(DeviceInfoRecord, stations) == 164);
static_assert(sizeof(DeviceInfoRecord) == 168);
#endif

extern "C" {

// Sets *out to a fresh record owned by the library; returns 0 on success.
int InformGetData_func(DeviceInfoRecord** out);

// Gives a record back.
void InformReleaseData_func(DeviceInfoRecord* record);

// Stand-in only (tests): calls counted since the library was loaded.
// A release of a handle that is not outstanding (twice, or never handed
// out, or null) counts in unknown_releases and is otherwise ignored.
struct InformGetDataCounts {
  long long gets;              // InformGetData_func calls
  long long records;           // non-null handles handed out
  long long releases;          // handles given back that were outstanding
  long long unknown_releases;  // anything else passed to the release
};
void InformGetDataCounts_func(InformGetDataCounts* counts);
}
