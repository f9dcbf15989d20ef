// Boot check and upgrade installation (see bootchk.h).
#include "watchdog/bootchk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_file.h"
#include "common/unique_fd.h"
#include "watchdog/policy.h"

namespace {

constexpr const char* kMarkerName = ".bootchk";
constexpr const char* kArchiveName = "ttupgrade.tgz";
constexpr const char* kBundleName = "init.bin";
constexpr const char* kMinimumVersion = "2.3.4.5";
constexpr const char* kStagingPrefix = ".ttupgrade-stage.";
constexpr size_t kMarkerPathSize = 8192;
constexpr size_t kArchivePathSize = 510;
constexpr size_t kTarCommandSize = 2048;

void marker_path(const WatchDirs& dirs, char* out) {
  snprintf(out, kMarkerPathSize, "%s/%s", dirs.data_dir, kMarkerName);
}

ssize_t read_retry(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

int write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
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

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

int remove_tree(const char* path) { return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Staging directories left behind by an unpack that was interrupted.
void remove_stale_staging(const char* data_dir) {
  DIR* dir = opendir(data_dir);
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, kStagingPrefix, strlen(kStagingPrefix)) != 0) continue;
    char path[kPathSize];
    snprintf(path, sizeof path, "%s/%s", data_dir, entry->d_name);
    remove_tree(path);
  }
  closedir(dir);
}

bool is_real_dir(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves every entry of src into dst with rename; directories that exist on
// both sides are merged. -1 at the first entry that cannot be moved.
int move_tree(const char* src, const char* dst) {
  DIR* dir = opendir(src);
  if (dir == nullptr) return -1;
  int result = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char from[kPathSize];
    char to[kPathSize];
    int a = snprintf(from, sizeof from, "%s/%s", src, entry->d_name);
    int b = snprintf(to, sizeof to, "%s/%s", dst, entry->d_name);
    if (a < 0 || b < 0 || static_cast<size_t>(a) >= sizeof from ||
        static_cast<size_t>(b) >= sizeof to) {
      result = -1;
    } else if (is_real_dir(from) && is_real_dir(to)) {
      result = move_tree(from, to);
    } else if (rename(from, to) != 0) {
      result = -1;
    }
    if (result != 0) break;
  }
  closedir(dir);
  return result;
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
  unlink(path);  // the result is not looked at: the marker was there
  return 1;
}

int remove_bootchk() { return remove_bootchk_in(kWatchDirs); }

int copy_file_contents(const char* source, const char* target) {
  char tmp[kMarkerPathSize + 16] = "";
  int in = open(source, O_RDONLY | O_CLOEXEC);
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
  if (in >= 0) close(in);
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

int unpack_archive(const char* archive, const char* data_dir) {
  remove_stale_staging(data_dir);
  char staging[kPathSize];
  int n = snprintf(staging, sizeof staging, "%s/%sXXXXXX", data_dir, kStagingPrefix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof staging || mkdtemp(staging) == nullptr) return -1;
  char command[kTarCommandSize];
  int result = -1;
  if (build_tar_command(archive, staging, command, sizeof command) == 0) {
    fflush(stdout);  // keep our buffered lines ahead of tar's own output
    if (system(command) == 0) {
      // The unpacked files must be on disk before the renames that publish
      // them (and the marker that names them) can be.
      UniqueFd stage(open(staging, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (stage.valid() && syncfs(stage.get()) != 0) {
      }
      result = move_tree(staging, data_dir);
      sync_parent_dir(staging);
    }
  }
  remove_tree(staging);
  return result;
}

void apply_upgrade_in(const WatchDirs& dirs, int code) {
  char archive[kArchivePathSize];
  snprintf(archive, sizeof archive, "%s/%s", dirs.tmp_dir, kArchiveName);
  if (access(archive, R_OK) != 0) return;

  char path[kMarkerPathSize];
  marker_path(dirs, path);
  CjsonPtr marker(read_json_file(path));
  // A missing or unparsable marker is replaced by a fresh object; so is JSON
  // that is not an object (members added to it would be lost when printed).
  if (!cJSON_IsObject(marker.get())) marker.reset(cJSON_CreateObject());
  if (!marker) return;
  // Members are only ever added; readers take the first of a name.
  if (json_get_string(marker.get(), "version") == nullptr) {
    cJSON_AddStringToObject(marker.get(), "version", kMinimumVersion);
  }
  if (code == kCodeUpdate) {
    if (unpack_archive(archive, dirs.data_dir) == 0) {
      cJSON_AddNumberToObject(marker.get(), "plugindata", 1);
    }
  } else if (code == kCodeUpdateLua) {
    char bundle[kMarkerPathSize];
    snprintf(bundle, sizeof bundle, "%s/%s", dirs.data_dir, kBundleName);
    if (copy_file_contents(archive, bundle) == 0) {
      cJSON_AddNumberToObject(marker.get(), "luadata", 1);
    }
  }
  unlink(archive);

  char* text = cJSON_PrintUnformatted(marker.get());
  if (text != nullptr) {
    if (write_text_file(path, text, strlen(text)) != 0) {
    }  // the old marker stays
    cJSON_free(text);
  }
}

void apply_upgrade(SupervisorState*, int code) { apply_upgrade_in(kWatchDirs, code); }
