// Process search over /proc: program basename, then argument text.
#include "modules/core/proc_find.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

constexpr size_t kCmdlineSize = 500;
// Marks the bytes the read did not reach, so the argument join below knows
// where the command line ends.
constexpr char kFill = 1;

bool is_process_entry(const struct dirent* entry) {
  if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) return false;
  bool is_dir = entry->d_type == DT_DIR;
  if (entry->d_type == DT_UNKNOWN) {
    char path[270];
    struct stat st;
    snprintf(path, sizeof path, "/proc/%s", entry->d_name);
    is_dir = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }
  return is_dir && atoi(entry->d_name) > 0;
}

// Reads one line of the command line into `buffer`; false when nothing came.
bool read_cmdline(const char* pid_text, char* buffer) {
  char path[270];  // the path is cut rather than overflowed
  snprintf(path, sizeof path, "%s/%s/cmdline", "/proc", pid_text);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  memset(buffer, kFill, kCmdlineSize);
  bool got = fgets(buffer, static_cast<int>(kCmdlineSize), file) != nullptr;
  fclose(file);
  return got;
}

bool program_matches(const char* buffer, const char* name) {
  const char* slash = strrchr(buffer, '/');
  return strcmp(slash != nullptr ? slash + 1 : buffer, name) == 0;
}

// Joins the argument strings after the program path with single spaces (the
// terminator fgets wrote becomes the trailing space) and returns the text.
const char* join_arguments(char* buffer) {
  size_t first = strlen(buffer);
  if (first + 1 >= kCmdlineSize) return "";
  for (size_t i = first; i + 1 < kCmdlineSize; ++i) {
    if (buffer[i] != '\0') continue;
    if (buffer[i + 1] == kFill) break;
    buffer[i] = ' ';
  }
  buffer[kCmdlineSize - 1] = '\0';
  return buffer + first + 1;
}

}  // namespace

pid_t find_pid_by_name(const char* name, const char* args) {
  if (name == nullptr) return -1;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  pid_t found = -1;
  char buffer[kCmdlineSize];
  while (const struct dirent* entry = readdir(dir)) {
    if (!is_process_entry(entry) || !read_cmdline(entry->d_name, buffer)) continue;
    if (!program_matches(buffer, name)) continue;
    if (args != nullptr && strstr(join_arguments(buffer), args) == nullptr) continue;
    found = atoi(entry->d_name);
    break;
  }
  closedir(dir);
  return found;
}
