// All-or-nothing unpacking of an upgrade archive (see unpack.h).
#include "watchdog/unpack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "watchdog/policy.h"
#include "watchdog/supervisor.h"

namespace {

constexpr const char* kStagingPrefix = ".ttupgrade-stage.";
constexpr const char* kAsidePrefix = ".ttupgrade-old.";
constexpr size_t kTarCommandSize = 2048;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

int remove_tree(const std::string& path) {
  return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool has_prefix(const char* name, const char* prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// Staging and set-aside directories that an interrupted unpack left behind.
void remove_leftovers(const char* data_dir) {
  DIR* dir = opendir(data_dir);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    if (has_prefix(entry->d_name, kStagingPrefix) || has_prefix(entry->d_name, kAsidePrefix)) {
      stale.push_back(std::string(data_dir) + "/" + entry->d_name);
    }
  }
  closedir(dir);
  for (const std::string& path : stale) remove_tree(path);
}

// Makes everything written to the file system so far durable: the staged
// files before they are published, the moves before the marker names them.
void sync_fs_of(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && syncfs(fd.get()) != 0) {
  }  // only durability is lost; nothing to undo
}

// The names in a directory, read before any of them is moved.
int list_names(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names->push_back(entry->d_name);
    }
  }
  closedir(dir);
  return 0;
}

bool is_empty_dir(const std::string& path) {
  std::vector<std::string> names;
  return list_names(path, &names) == 0 && names.empty();
}

// Moves staged entries into the data directory, recording each step so that
// undo() can reverse them in the opposite order.
class Mover {
 public:
  Mover(std::string aside, UnpackHook hook, unsigned pause_ms)
      : aside_(std::move(aside)), hook_(hook), pause_ms_(pause_ms) {}

  int move_entries(const std::string& from_dir, const std::string& to_dir, bool top);
  [[nodiscard]] bool undo();

 private:
  struct Step {
    std::string target;
    std::string set_aside;  // where the replaced entry went; empty: none
    bool moved_in;
  };

  int move_one(const std::string& from, const std::string& to);
  int notify_first_change();

  std::string aside_;
  UnpackHook hook_;
  unsigned pause_ms_;
  bool changed_ = false;
  std::vector<Step> steps_;
};

int Mover::notify_first_change() {
  if (changed_) return 0;
  changed_ = true;
  return hook_.before_change == nullptr ? 0 : hook_.before_change(hook_.context);
}

int Mover::move_entries(const std::string& from_dir, const std::string& to_dir, bool top) {
  std::vector<std::string> names;
  if (list_names(from_dir, &names) != 0) return -1;
  for (const std::string& name : names) {
    if (top && name == kMarkerName) continue;
    std::string from = from_dir + "/" + name;
    std::string to = to_dir + "/" + name;
    struct stat staged, installed;
    if (lstat(from.c_str(), &staged) != 0) return -1;
    bool present = lstat(to.c_str(), &installed) == 0;
    // Directories on both sides are merged, as tar extracts into them.
    int result = present && S_ISDIR(staged.st_mode) && S_ISDIR(installed.st_mode)
                     ? move_entries(from, to, false)
                     : move_one(from, to);
    if (result != 0) return -1;
  }
  return 0;
}

int Mover::move_one(const std::string& from, const std::string& to) {
  struct stat installed;
  bool present = lstat(to.c_str(), &installed) == 0;
  // tar refuses to replace a directory that holds files; so do we.
  if (present && S_ISDIR(installed.st_mode) && !is_empty_dir(to)) return -1;
  if (notify_first_change() != 0) return -1;
  Step step{to, "", false};
  if (present) {
    step.set_aside = aside_ + "/" + std::to_string(steps_.size());
    if (rename(to.c_str(), step.set_aside.c_str()) != 0) return -1;
  }
  steps_.push_back(step);
  if (rename(from.c_str(), to.c_str()) != 0) return -1;
  steps_.back().moved_in = true;
  if (pause_ms_ > 0) usleep(pause_ms_ * 1000);
  return 0;
}

bool Mover::undo() {
  bool whole = true;
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    if (step->moved_in && remove_tree(step->target) != 0) whole = false;
    if (!step->set_aside.empty() && rename(step->set_aside.c_str(), step->target.c_str()) != 0) {
      whole = false;
    }
  }
  return whole;
}

// A fresh directory "<data_dir>/<prefix>XXXXXX"; empty on failure.
std::string make_temp_dir(const char* data_dir, const char* prefix) {
  char path[kPathSize];
  int n = snprintf(path, sizeof path, "%s/%sXXXXXX", data_dir, prefix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path || mkdtemp(path) == nullptr) return "";
  return path;
}

int run_tar(const char* archive, const std::string& staging) {
  char command[kTarCommandSize];
  if (build_tar_command(archive, staging.c_str(), command, sizeof command) != 0) return -1;
  fflush(stdout);  // keep our buffered lines ahead of tar's own output
  return system(command) == 0 ? 0 : -1;
}

}  // namespace

UnpackResult unpack_archive(const char* archive, const char* data_dir, UnpackHook hook,
                            unsigned pause_ms) {
  remove_leftovers(data_dir);
  std::string staging = make_temp_dir(data_dir, kStagingPrefix);
  if (staging.empty()) return UnpackResult::kUnchanged;
  std::string aside;
  UnpackResult result = UnpackResult::kUnchanged;
  if (run_tar(archive, staging) == 0 && !(aside = make_temp_dir(data_dir, kAsidePrefix)).empty()) {
    // The staged files reach the disk before any rename publishes them.
    sync_fs_of(staging);
    Mover mover(aside, hook, pause_ms);
    if (mover.move_entries(staging, data_dir, true) == 0) {
      result = UnpackResult::kInstalled;
    } else {
      result = mover.undo() ? UnpackResult::kUnchanged : UnpackResult::kMixed;
    }
    // The moves (or their undoing) reach the disk before the caller's marker.
    sync_fs_of(data_dir);
  }
  remove_tree(staging);
  // What could not be put back stays aside until the next unpack, for
  // whoever has to repair the directory by hand.
  if (!aside.empty() && result != UnpackResult::kMixed) remove_tree(aside);
  return result;
}
