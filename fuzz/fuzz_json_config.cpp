// The JSON helpers and the loaders built on them: the supervisor's "config"
// (process table), its boot-check marker verdict and the daemon's choice of
// script directories from the same marker. The input is the file's bytes.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "common/json_file.h"
#include "fuzz/fuzz_util.h"
#include "host/options.h"
#include "watchdog/bootchk.h"
#include "watchdog/startup.h"

namespace {

void walk_members(const cJSON* tree) {
  static const char* const kKeys[] = {"version", "VERSION", "plugindata", "luadata",
                                      "sigdata", "base",    "excheck",    "__watch"};
  for (const char* key : kKeys) {
    const char* text = json_get_string(tree, key);
    if (text != nullptr) (void)pack_version(text);
    (void)json_get_int(tree, key);
    (void)json_is_true(tree, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz_scratch_dir();
  std::string config = dir + "/config";
  std::string marker = dir + "/.bootchk";
  fuzz_write_file(config, data, size);
  fuzz_write_file(marker, data, size);

  CjsonPtr tree(read_json_file(config.c_str()));
  walk_members(tree.get());
  (void)evaluate_marker(tree.get());

  // The process table never holds more than its slots, each name fits.
  static SupervisorState state;
  state.count = 0;
  if (load_watch_config(config.c_str(), &state) == 0) {
    if (state.count < 1 || state.count > kMaxEntries) abort();
    for (int i = 0; i < state.count; ++i) {
      if (strnlen(state.entries[i].name, kPathSize) >= kArgSlotSize) abort();
    }
  }

  ScriptDirs dirs = choose_script_dirs(dir, "/program");
  if (dirs.luapath != dir && dirs.luapath != "/program") abort();

  std::string data_dir = dir + "/";
  WatchDirs watch{dir.c_str(), data_dir.c_str()};
  (void)boot_check_in(watch);
  return 0;
}
