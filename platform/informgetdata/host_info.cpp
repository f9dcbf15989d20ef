// Host readers of the stand-in: default-route interface, its MAC address and
// traffic, CPU and memory use, uptime, LAN ports and the neighbour table.
#include "host_info.h"

#include <dirent.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr open_read(const char* path) { return FilePtr(fopen(path, "re")); }

bool zero_mac(const uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i)
    if (mac[i] != 0) return false;
  return true;
}

int parse_mac_text(const char* text, uint8_t mac[6]) {
  unsigned v[6];
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return -1;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return 0;
}

// Hardware address from sysfs; -1 when unreadable or not six bytes.
int interface_mac(const std::string& ifname, uint8_t mac[6]) {
  std::string path = "/sys/class/net/" + ifname + "/address";
  FilePtr f = open_read(path.c_str());
  char line[64];
  if (!f || fgets(line, sizeof line, f.get()) == nullptr) return -1;
  return parse_mac_text(line, mac);
}

// Names in a sysfs directory (sorted, without dot entries).
std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The interface of the IPv4 default route with the lowest metric, or "".
std::string default_route_interface() {
  FilePtr f = open_read("/proc/net/route");
  if (!f) return "";
  char line[256];
  std::string best;
  unsigned long best_metric = 0;
  if (fgets(line, sizeof line, f.get()) == nullptr) return "";  // header
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    char name[IFNAMSIZ + 1];
    unsigned long dst, gateway, flags, refcnt, use, metric, mask;
    if (sscanf(line, "%16s %lx %lx %lx %lu %lu %lu %lx", name, &dst, &gateway, &flags, &refcnt,
               &use, &metric, &mask) != 8)
      continue;
    bool up = (flags & 0x1) != 0;
    if (dst != 0 || mask != 0 || !up) continue;
    if (best.empty() || metric < best_metric) {
      best = name;
      best_metric = metric;
    }
  }
  return best;
}

// Received and sent bytes of one interface from /proc/net/dev.
int interface_traffic(const std::string& ifname, uint64_t* rx, uint64_t* tx) {
  FilePtr f = open_read("/proc/net/dev");
  if (!f) return -1;
  char line[512];
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    const char* name = line + strspn(line, " ");
    if (ifname != name) continue;
    unsigned long long r, skip, t;
    if (sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &r, &skip, &skip, &skip,
               &skip, &skip, &skip, &skip, &t) != 9)
      return -1;
    *rx = r;
    *tx = t;
    return 0;
  }
  return -1;
}

// Busy and total jiffies of all CPUs since boot.
int cpu_times(uint64_t* busy, uint64_t* total) {
  FilePtr f = open_read("/proc/stat");
  char line[512];
  if (!f || fgets(line, sizeof line, f.get()) == nullptr) return -1;
  unsigned long long v[8] = {};
  if (sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
             &v[5], &v[6], &v[7]) < 4)
    return -1;
  uint64_t sum = 0;
  for (unsigned long long x : v) sum += x;
  *total = sum;
  *busy = sum - v[3] - v[4];  // idle and iowait are not work
  return 0;
}

// Share of memory in use, in percent; 0 when unreadable.
int32_t memory_rate() {
  FilePtr f = open_read("/proc/meminfo");
  if (!f) return 0;
  char line[256];
  unsigned long long total = 0, available = 0, free_kb = 0, buffers = 0, cached = 0, value;
  bool has_available = false;
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    char key[64];
    if (sscanf(line, "%63[^:]: %llu", key, &value) != 2) continue;
    if (strcmp(key, "MemTotal") == 0) total = value;
    if (strcmp(key, "MemAvailable") == 0) available = value, has_available = true;
    if (strcmp(key, "MemFree") == 0) free_kb = value;
    if (strcmp(key, "Buffers") == 0) buffers = value;
    if (strcmp(key, "Cached") == 0) cached = value;
  }
  if (!has_available) available = free_kb + buffers + cached;
  if (total == 0 || available > total) return 0;
  return static_cast<int32_t>((total - available) * 100 / total);
}

int32_t uptime_seconds() {
  FilePtr f = open_read("/proc/uptime");
  double seconds = 0;
  if (!f || fscanf(f.get(), "%lf", &seconds) != 1) return 0;
  return static_cast<int32_t>(seconds);
}

// The previous samples behind the rate figures, shared by all callers. Never
// destroyed: the daemon's workers may still ask while exit() runs.
struct RateState {
  std::mutex mutex;
  std::string ifname;
  uint64_t rx = 0, tx = 0;
  timespec at{};
  bool has_traffic = false;
  uint64_t busy = 0, total = 0;
};
RateState& rate_state() {
  static RateState* const state = new RateState;
  return *state;
}

double seconds_between(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

// Bytes per second since the previous call (0 on the first call, after a
// counter reset or when the default route moved).
void fill_traffic(const std::string& ifname, DeviceInfoRecord* record) {
  uint64_t rx = 0, tx = 0;
  if (ifname.empty() || interface_traffic(ifname, &rx, &tx) != 0) return;
  record->recvTraffic = rx;
  record->sendTraffic = tx;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  RateState& state = rate_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  double elapsed = seconds_between(state.at, now);
  if (state.has_traffic && state.ifname == ifname && elapsed > 0 && rx >= state.rx &&
      tx >= state.tx) {
    record->recvSpeed = static_cast<uint64_t>((rx - state.rx) / elapsed);
    record->sendSpeed = static_cast<uint64_t>((tx - state.tx) / elapsed);
  }
  state.ifname = ifname;
  state.rx = rx;
  state.tx = tx;
  state.at = now;
  state.has_traffic = true;
}

// CPU use in percent since the previous call (since boot on the first).
int32_t cpu_rate() {
  uint64_t busy = 0, total = 0;
  if (cpu_times(&busy, &total) != 0) return 0;
  RateState& state = rate_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint64_t d_busy = busy, d_total = total;
  if (total > state.total && busy >= state.busy) {
    d_busy = busy - state.busy;
    d_total = total - state.total;
  }
  state.busy = busy;
  state.total = total;
  if (d_total == 0) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(d_busy * 100 / d_total, 100));
}

// The device MAC: the default-route interface's, else the first other
// interface with an address (a gateway without uplink keeps its identity).
void fill_device_mac(const std::string& route_if, const std::vector<std::string>& interfaces,
                     DeviceInfoRecord* record) {
  if (!route_if.empty() && interface_mac(route_if, record->szDeviceMac) == 0 &&
      !zero_mac(record->szDeviceMac))
    return;
  memset(record->szDeviceMac, 0, sizeof record->szDeviceMac);
  for (const std::string& name : interfaces) {
    uint8_t mac[6];
    if (interface_mac(name, mac) == 0 && !zero_mac(mac)) {
      memcpy(record->szDeviceMac, mac, 6);
      return;
    }
  }
}

// LAN MACs: the ports of the bridges; without bridges, the interfaces other
// than the uplink. At most four, zero ones skipped.
void fill_lan_macs(const std::string& route_if, const std::vector<std::string>& interfaces,
                   DeviceInfoRecord* record) {
  std::vector<std::string> lan;
  for (const std::string& name : interfaces) {
    for (std::string& port : directory_names("/sys/class/net/" + name + "/brif"))
      lan.push_back(std::move(port));
  }
  if (lan.empty()) {
    for (const std::string& name : interfaces)
      if (name != route_if) lan.push_back(name);
  }
  size_t count = 0;
  for (const std::string& name : lan) {
    if (count == kLanMacCount) break;
    uint8_t mac[6];
    if (interface_mac(name, mac) == 0 && !zero_mac(mac))
      memcpy(record->szDeviceLanMac[count++], mac, 6);
  }
}

// Complete neighbour entries of /proc/net/arp as stations.
int fill_stations(DeviceInfoRecord* record) {
  std::vector<StationRecord> stations;
  FilePtr f = open_read("/proc/net/arp");
  char line[256];
  if (f && fgets(line, sizeof line, f.get()) != nullptr) {  // header
    while (fgets(line, sizeof line, f.get()) != nullptr) {
      char ip[64], hwtype[16], mac_text[64], mask[16], device[IFNAMSIZ + 1];
      unsigned flags = 0;
      if (sscanf(line, "%63s %15s %x %63s %15s %16s", ip, hwtype, &flags, mac_text, mask, device) !=
          6)
        continue;
      StationRecord station{};
      if ((flags & 0x2) == 0 || parse_mac_text(mac_text, station.szStaMac) != 0 ||
          zero_mac(station.szStaMac))
        continue;
      // IPv4 text fits with its terminator (15 characters at most).
      memcpy(station.szStaIP, ip, strnlen(ip, sizeof station.szStaIP - 1));
      station.status = 1;  // complete entries are reachable neighbours
      stations.push_back(station);
    }
  }
  if (stations.empty()) return 0;
  auto* array = static_cast<StationRecord*>(calloc(stations.size(), sizeof(StationRecord)));
  if (array == nullptr) return -1;
  std::copy(stations.begin(), stations.end(), array);
  record->stations = array;
  record->StaInfoNum = static_cast<int32_t>(stations.size());
  return 0;
}

}  // namespace

int host_info_fill(DeviceInfoRecord* record) {
  std::vector<std::string> interfaces = directory_names("/sys/class/net");
  interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), "lo"), interfaces.end());
  std::string route_if = default_route_interface();
  fill_device_mac(route_if, interfaces, record);
  fill_traffic(route_if, record);
  record->onlineTime = uptime_seconds();
  record->cpuRate = cpu_rate();
  record->memRate = memory_rate();
  fill_lan_macs(route_if, interfaces, record);
  return fill_stations(record);
}
