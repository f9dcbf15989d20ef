// Stand-in for the operator's device-information library, for building and
// running without the real one. Records come from the running host
// (host_info) or, for tests, from a JSON fixture: when the environment
// variable INFORMGETDATA_FIXTURE names an existing file, that file alone
// decides every value, the status and whether a record is handed out. It is
// read again on every call, so a test may change it between calls.
//
// Fixture members (all optional; absent means zero, empty or null):
//   "status"        returned status (0)
//   "record"        false: hand out no record (true)
//   record fields   by their names: numbers, MAC texts "AA:BB:CC:DD:EE:FF",
//                   texts (cut to the field, full width without terminator);
//                   64-bit counters also as decimal text; "szDeviceLanMac" a
//                   list of up to four MAC texts ("" or null for a zero one)
//   "stations"      null or a list of objects with the station field names
//   "StaInfoNum"    (the length of "stations")
// An unreadable or malformed fixture gives status -1 and no record.
//
// Every get and release is counted (InformGetDataCounts_func); when
// INFORMGETDATA_COUNTS names a file, the counts are also written there after
// each call as "gets=N records=N releases=N unknown_releases=N".
#include "informgetdata.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "host_info.h"

namespace {

// ---------------------------------------------------------------------------
// Outstanding records and call counts.

struct Ledger {
  std::mutex mutex;
  std::unordered_set<const DeviceInfoRecord*> outstanding;
  InformGetDataCounts counts{};
};
// Never destroyed: the daemon's workers may still call while exit() runs.
Ledger& ledger() {
  static Ledger* const instance = new Ledger;
  return *instance;
}

// Called with the ledger locked.
void write_counts_file(const InformGetDataCounts& counts) {
  const char* path = getenv("INFORMGETDATA_COUNTS");
  if (path == nullptr || *path == '\0') return;
  FILE* f = fopen(path, "we");
  if (f == nullptr) return;
  fprintf(f, "gets=%lld records=%lld releases=%lld unknown_releases=%lld\n", counts.gets,
          counts.records, counts.releases, counts.unknown_releases);
  fclose(f);
}

void free_record(DeviceInfoRecord* record) {
  if (record == nullptr) return;
  free(record->stations);
  free(record);
}

// ---------------------------------------------------------------------------
// Fixture.

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The parsed fixture, or null when it cannot be read or is not an object.
JsonPtr read_fixture(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return nullptr;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  JsonPtr json(cJSON_Parse(text.c_str()));
  if (!cJSON_IsObject(json.get())) {
    fprintf(stderr, "informgetdata: fixture %s is not a JSON object\n", path);
    return nullptr;
  }
  return json;
}

void set_text(const cJSON* object, const char* key, char* field, size_t width) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (!cJSON_IsString(item)) return;
  memcpy(field, item->valuestring, strnlen(item->valuestring, width));
}

double number(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? item->valuedouble : 0;
}

int32_t int32(const cJSON* object, const char* key) {
  return static_cast<int32_t>(number(object, key));
}

// Decimal text keeps counters above 2^53 exact.
uint64_t uint64(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (cJSON_IsString(item)) return strtoull(item->valuestring, nullptr, 10);
  return cJSON_IsNumber(item) ? static_cast<uint64_t>(item->valuedouble) : 0;
}

void set_mac(const cJSON* item, uint8_t mac[6]) {
  unsigned v[6];
  if (!cJSON_IsString(item) || sscanf(item->valuestring, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1],
                                      &v[2], &v[3], &v[4], &v[5]) != 6)
    return;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
}

void fill_station(const cJSON* s, StationRecord* station) {
  station->StaOnlineTime = int32(s, "StaOnlineTime");
  set_text(s, "szStaName", station->szStaName, sizeof station->szStaName);
  set_text(s, "pszStaType", station->pszStaType, sizeof station->pszStaType);
  set_mac(cJSON_GetObjectItemCaseSensitive(s, "szStaMac"), station->szStaMac);
  set_text(s, "szStaIP", station->szStaIP, sizeof station->szStaIP);
  set_text(s, "szStaBrand", station->szStaBrand, sizeof station->szStaBrand);
  set_text(s, "szStaOS", station->szStaOS, sizeof station->szStaOS);
  station->StaWIFIIntensity = int32(s, "StaWIFIIntensity");
  station->StaSpeed = int32(s, "StaSpeed");
  station->StaRecvTraffic = uint64(s, "StaRecvTraffic");
  station->StaSendTraffic = uint64(s, "StaSendTraffic");
  station->status = int32(s, "status");
  set_text(s, "szRadioType", station->szRadioType, sizeof station->szRadioType);
  set_text(s, "szWifiProtocol", station->szWifiProtocol, sizeof station->szWifiProtocol);
  station->connectionType = int32(s, "connectionType");
  station->usBandwidth = int32(s, "usBandwidth");
  station->dsBandwidth = int32(s, "dsBandwidth");
  station->usGuaranteeBandwidth = int32(s, "usGuaranteeBandwidth");
  station->dsGuaranteeBandwidth = int32(s, "dsGuaranteeBandwidth");
  station->upSpeed = int32(s, "upSpeed");
  station->downSpeed = int32(s, "downSpeed");
}

// 0, or -1 when the station array cannot be allocated.
int fill_from_fixture(const cJSON* f, DeviceInfoRecord* record) {
  set_text(f, "pppoe", record->pppoe, sizeof record->pppoe);
  record->ponTXPower = static_cast<float>(number(f, "ponTXPower"));
  record->ponRXPower = static_cast<float>(number(f, "ponRXPower"));
  set_mac(cJSON_GetObjectItemCaseSensitive(f, "szDeviceMac"), record->szDeviceMac);
  record->onlineTime = int32(f, "onlineTime");
  record->recvTraffic = uint64(f, "recvTraffic");
  record->sendTraffic = uint64(f, "sendTraffic");
  record->sendSpeed = uint64(f, "sendSpeed");
  record->recvSpeed = uint64(f, "recvSpeed");
  record->cpuRate = int32(f, "cpuRate");
  record->memRate = int32(f, "memRate");
  const cJSON* lan = cJSON_GetObjectItemCaseSensitive(f, "szDeviceLanMac");
  for (size_t i = 0; i < kLanMacCount; ++i)
    set_mac(cJSON_GetArrayItem(lan, static_cast<int>(i)), record->szDeviceLanMac[i]);
  record->ponTemperature = number(f, "ponTemperature");

  const cJSON* stations = cJSON_GetObjectItemCaseSensitive(f, "stations");
  int count = cJSON_IsArray(stations) ? cJSON_GetArraySize(stations) : 0;
  const cJSON* num = cJSON_GetObjectItemCaseSensitive(f, "StaInfoNum");
  record->StaInfoNum = cJSON_IsNumber(num) ? num->valueint : count;
  if (!cJSON_IsArray(stations)) return 0;
  // Room for StaInfoNum records even when the list is shorter, so that a
  // reader trusting the count stays inside the array.
  size_t slots = static_cast<size_t>(std::max(count, std::max(record->StaInfoNum, 1)));
  record->stations = static_cast<StationRecord*>(calloc(slots, sizeof(StationRecord)));
  if (record->stations == nullptr) return -1;
  for (int i = 0; i < count; ++i)
    fill_station(cJSON_GetArrayItem(stations, i), &record->stations[i]);
  return 0;
}

// The fixture's status, with *out set to a record unless it says "record":
// false. A fixture that cannot be used gives -1.
int get_from_fixture(const char* path, DeviceInfoRecord** out) {
  JsonPtr fixture = read_fixture(path);
  if (!fixture) return -1;
  int status = int32(fixture.get(), "status");
  const cJSON* hand_out = cJSON_GetObjectItemCaseSensitive(fixture.get(), "record");
  if (cJSON_IsFalse(hand_out)) return status;
  auto* record = static_cast<DeviceInfoRecord*>(calloc(1, sizeof(DeviceInfoRecord)));
  if (record == nullptr) return -1;
  if (fill_from_fixture(fixture.get(), record) != 0) {
    free_record(record);
    return -1;
  }
  *out = record;
  return status;
}

int get_from_host(DeviceInfoRecord** out) {
  auto* record = static_cast<DeviceInfoRecord*>(calloc(1, sizeof(DeviceInfoRecord)));
  if (record == nullptr) return -1;
  if (host_info_fill(record) != 0) {
    free_record(record);
    return -1;
  }
  *out = record;
  return 0;
}

}  // namespace

extern "C" int InformGetData_func(DeviceInfoRecord** out) {
  if (out == nullptr) return -1;
  DeviceInfoRecord* record = nullptr;
  const char* fixture = getenv("INFORMGETDATA_FIXTURE");
  bool use_fixture = fixture != nullptr && *fixture != '\0' && access(fixture, F_OK) == 0;
  int status = use_fixture ? get_from_fixture(fixture, &record) : get_from_host(&record);

  Ledger& l = ledger();
  std::lock_guard<std::mutex> lock(l.mutex);
  ++l.counts.gets;
  if (record != nullptr) {
    l.outstanding.insert(record);
    ++l.counts.records;
  }
  write_counts_file(l.counts);
  *out = record;
  return status;
}

extern "C" void InformReleaseData_func(DeviceInfoRecord* record) {
  Ledger& l = ledger();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (record == nullptr || l.outstanding.erase(record) == 0) {
      ++l.counts.unknown_releases;
      write_counts_file(l.counts);
      return;
    }
    ++l.counts.releases;
    write_counts_file(l.counts);
  }
  free_record(record);
}

extern "C" void InformGetDataCounts_func(InformGetDataCounts* counts) {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> lock(l.mutex);
  *counts = l.counts;
}
