// Boot check and upgrade installation (see bootchk.h).
#include "watchdog/bootchk.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/json_file.h"
#include "common/unique_fd.h"
#include "watchdog/staged.h"
#include "watchdog/unpack.h"

namespace {

constexpr const char* kBundleName = "init.bin";
constexpr const char* kMinimumVersion = "2.3.4.5";
constexpr size_t kMarkerPathSize = 8192;
constexpr size_t kArchivePathSize = 510;

void marker_path(const WatchDirs& dirs, char* out) {
  snprintf(out, kMarkerPathSize, "%s/%s", dirs.data_dir, kMarkerName);
}

// Makes a rename durable; a failure only weakens that, so it is not reported.
void sync_parent_dir(const char* path) {
  char copy[kMarkerPathSize + 16];
  snprintf(copy, sizeof copy, "%s", path);
  UniqueFd dir(open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && fsync(dir.get()) != 0) {
  }
}

// Opens "<target>.XXXXXX" for writing; fills tmp with its name.
int open_temp_beside(const char* target, char* tmp, size_t size) {
  int n = snprintf(tmp, size, "%s.XXXXXX", target);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return mkostemp(tmp, O_CLOEXEC);
}

// Closes the temporary with fsync and renames it over target; on any failure
// the temporary is removed and the target is left as it was.
int commit_temp(int fd, const char* tmp, const char* target) {
  bool ok = fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok && rename(tmp, target) == 0) {
    sync_parent_dir(target);
    return 0;
  }
  unlink(tmp);
  return -1;
}

// Writes the marker without "plugindata" before the first change to the
// data directory: while files are moved, a power cut must lead to the
// installed programs, never to a half-replaced upgraded copy.
struct MarkerBeforeUnpack {
  const char* path;
  const cJSON* marker;
  bool names_upgrade;  // the marker on disk launches the data directory's copy
};

void drop_plugindata(cJSON* marker) {
  while (cJSON_GetObjectItem(marker, "plugindata") != nullptr) {
    cJSON_DeleteItemFromObject(marker, "plugindata");
  }
}

int write_marker(const char* path, const cJSON* marker) {
  char* text = cJSON_PrintUnformatted(marker);
  if (text == nullptr) return -1;
  int result = write_text_file(path, text, strlen(text));
  cJSON_free(text);
  return result;
}

int withdraw_upgrade(void* context) {
  const MarkerBeforeUnpack* before = static_cast<const MarkerBeforeUnpack*>(context);
  if (!before->names_upgrade) return 0;
  CjsonPtr withdrawn(cJSON_Duplicate(before->marker, true));
  if (!withdrawn) return -1;
  drop_plugindata(withdrawn.get());
  return write_marker(before->path, withdrawn.get());
}

}  // namespace

uint32_t pack_version(const char* text) {
  uint32_t packed = 0;
  int fields = 0;
  const char* p = text == nullptr ? "" : text;
  while (*p != '\0' && fields < 4) {
    if (*p == '.') {
      ++p;
      continue;
    }
    // Every character counts as a digit; unsigned arithmetic keeps the low
    // 8 bits well defined whatever the character.
    uint32_t field = 0;
    for (; *p != '\0' && *p != '.'; ++p) {
      field = field * 10 + static_cast<uint32_t>(*p - '0');
    }
    packed |= (field & 0xFFu) << (24 - 8 * fields);
    ++fields;
  }
  return packed;
}

int compare_versions(const char* a, const char* b) {
  uint32_t x = pack_version(a);
  uint32_t y = pack_version(b);
  return (x > y) - (x < y);
}

MarkerVerdict evaluate_marker(const cJSON* marker) {
  if (marker == nullptr) return MarkerVerdict::kInstalled;
  const char* version = json_get_string(marker, "version");
  if (version == nullptr) return MarkerVerdict::kInstalled;
  if (compare_versions(version, kMinimumVersion) < 0) return MarkerVerdict::kDiscard;
  if (json_get_int(marker, "plugindata") == 1) return MarkerVerdict::kUpgraded;
  return MarkerVerdict::kInstalled;
}

int boot_check_in(const WatchDirs& dirs) {
  char path[kMarkerPathSize];
  marker_path(dirs, path);
  CjsonPtr marker(read_json_file(path));
  switch (evaluate_marker(marker.get())) {
    case MarkerVerdict::kUpgraded:
      return 1;
    case MarkerVerdict::kDiscard:
      remove_bootchk_in(dirs);
      return 0;
    case MarkerVerdict::kInstalled:
      break;
  }
  return 0;
}

int boot_check() { return boot_check_in(kWatchDirs); }

int remove_bootchk_in(const WatchDirs& dirs) {
  char path[kMarkerPathSize];
  marker_path(dirs, path);
  if (access(path, R_OK) != 0) return 0;
  // Only a marker that is gone counts as removed: one that stays would send
  // every later cycle back to the copy that has just failed.
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  sync_parent_dir(path);
  return 1;
}

int remove_bootchk() { return remove_bootchk_in(kWatchDirs); }

int copy_file_contents(const char* source, const char* target) {
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  return copy_fd_contents(in.get(), target);
}

int copy_fd_contents(int in, const char* target) {
  char tmp[kMarkerPathSize + 16] = "";
  int out = open_temp_beside(target, tmp, sizeof tmp);
  int result = (in >= 0 && out >= 0) ? 0 : -1;
  if (result == 0) {
    fchmod(out, 0700);
    char buffer[1024];
    for (;;) {
      ssize_t n = read_retry(in, buffer, sizeof buffer);
      if (n == 0) break;
      // A read or write error is a failed copy, never a short success.
      if (n < 0 || write_all(out, buffer, static_cast<size_t>(n)) != 0) {
        result = -1;
        break;
      }
    }
  }
  if (result != 0) printf("Failed to read or write, in, %d, out, %d\n", in, out);
  if (out >= 0) {
    if (result == 0) {
      result = commit_temp(out, tmp, target);
    } else {
      close(out);
      unlink(tmp);
    }
  }
  return result;
}

int write_text_file(const char* path, const char* bytes, size_t length) {
  char tmp[kMarkerPathSize + 16];
  int fd = open_temp_beside(path, tmp, sizeof tmp);
  if (fd < 0) return -1;
  fchmod(fd, 0644);
  if (write_all(fd, bytes, length) != 0) {
    close(fd);
    unlink(tmp);
    return -1;
  }
  return commit_temp(fd, tmp, path);
}

void apply_upgrade_in(const WatchDirs& dirs, int code, const UpgradeSettings& settings) {
  char archive[kArchivePathSize];
  snprintf(archive, sizeof archive, "%s/%s", dirs.tmp_dir, kArchiveName);
  StagedInput staged;
  StagedVerdict verdict = take_staged_input(dirs, archive, code, settings, &staged);
  if (verdict == StagedVerdict::kAbsent || verdict == StagedVerdict::kUntrusted) return;
  bool install = verdict == StagedVerdict::kInstall;
  // Signed input is installed from the verified copy, never by its path.
  int source = staged.keyed ? staged.source.get() : -1;

  char path[kMarkerPathSize];
  marker_path(dirs, path);
  CjsonPtr marker(read_json_file(path));
  bool names_upgrade = evaluate_marker(marker.get()) == MarkerVerdict::kUpgraded;
  // A missing or unparsable marker is replaced by a fresh object; so is JSON
  // that is not an object (members added to it would be lost when printed).
  if (!cJSON_IsObject(marker.get())) marker.reset(cJSON_CreateObject());
  if (!marker) return;
  // Members are only ever added; readers take the first of a name.
  if (json_get_string(marker.get(), "version") == nullptr) {
    cJSON_AddStringToObject(marker.get(), "version", kMinimumVersion);
  }
  if (install && code == kCodeUpdate) {
    MarkerBeforeUnpack before{path, marker.get(), names_upgrade};
    UnpackHook hook{withdraw_upgrade, &before};
    switch (unpack_archive(archive, dirs.data_dir, hook, settings.move_pause_ms, source)) {
      case UnpackResult::kInstalled:
        cJSON_AddNumberToObject(marker.get(), "plugindata", 1);
        break;
      case UnpackResult::kUnchanged:
        break;  // the previous tree is whole: the marker stays as it named it
      case UnpackResult::kMixed:
        drop_plugindata(marker.get());  // no copy to launch from there now
        break;
    }
  } else if (install && code == kCodeUpdateLua) {
    char bundle[kMarkerPathSize];
    snprintf(bundle, sizeof bundle, "%s/%s", dirs.data_dir, kBundleName);
    int copied = -1;
    if (source < 0) {
      copied = copy_file_contents(archive, bundle);
    } else if (lseek(source, 0, SEEK_SET) == 0) {
      copied = copy_fd_contents(source, bundle);
    }
    if (copied == 0) cJSON_AddNumberToObject(marker.get(), "luadata", 1);
  }
  if (!staged.removed) unlink(archive);
  if (write_marker(path, marker.get()) != 0) {
  }  // the old marker stays
}

void apply_upgrade(SupervisorState* state, int code) {
  apply_upgrade_in(kWatchDirs, code,
                   UpgradeSettings{state->run_fd, state->run_limit, state->move_pause_ms});
}
