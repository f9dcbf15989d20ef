// The marker rewrite of an upgrade: whatever ".bootchk" holds (the fuzzer's
// bytes), applying a staged upgrade must leave a marker that parses, is an
// object and has a "version" member, and the installed bundle must be the
// staged one with a "luadata" 1 appended (exit 131) or untouched (exit 132).
// The first byte picks the exit code.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/json_file.h"
#include "fuzz/fuzz_util.h"
#include "watchdog/bootchk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int code = data[0] % 2 == 0 ? 131 : 132;
  ++data;
  --size;
  const std::string& base = fuzz_scratch_dir();
  std::string tmp = base + "/tmp";
  std::string data_dir = base + "/data";
  mkdir(tmp.c_str(), 0700);
  mkdir(data_dir.c_str(), 0700);
  const uint8_t staged[] = "staged bundle";
  const uint8_t installed[] = "installed bundle";
  fuzz_write_file(tmp + "/ttupgrade.tgz", staged, sizeof staged - 1);
  fuzz_write_file(data_dir + "/init.bin", installed, sizeof installed - 1);
  fuzz_write_file(data_dir + "/.bootchk", data, size);

  apply_upgrade_in(WatchDirs{tmp.c_str(), data_dir.c_str()}, code);

  CjsonPtr marker(read_json_file((data_dir + "/.bootchk").c_str()));
  if (!cJSON_IsObject(marker.get())) abort();
  // Members are appended, never replaced: a "version" of another type stays
  // first and readers find it, so only its presence is certain.
  if (cJSON_GetObjectItem(marker.get(), "version") == nullptr) abort();
  std::string bundle = fuzz_read_file(data_dir + "/init.bin");
  const char* expected = code == 131 ? "staged bundle" : "installed bundle";
  if (bundle != expected) abort();
  if (code == 131) {
    const cJSON* last = nullptr;
    for (const cJSON* m = marker->child; m != nullptr; m = m->next) {
      if (m->string != nullptr && strcmp(m->string, "luadata") == 0) last = m;
    }
    if (!cJSON_IsNumber(last) || last->valuedouble != 1) abort();
  }
  return 0;
}
