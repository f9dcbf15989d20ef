// Log core. The level is an atomic; the file path is guarded by a mutex and
// copied out before the (slow) open/write/close so no lock spans I/O.
// The settings are plain storage without destructors: worker threads may
// still log while exit() runs, so nothing here may be torn down.
#include "common/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace {

const char* const kLevelNames[] = {"fatal", "error", "warn", "info", "debug", "trace", ""};
constexpr int kLevelCount = 6;

std::atomic<int> g_level{kLogFatal};
std::mutex g_file_mutex;
char g_file_path[kLogPathSize];  // a longer path is cut
bool g_has_file = false;         // false: standard output

static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the log settings must outlive exit()");

// Copies the log file path into `out` under the lock; false when none is set.
bool copy_file_path(char* out, size_t size) {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (!g_has_file) return false;
  snprintf(out, size, "%s", g_file_path);
  return true;
}

}  // namespace

int log_level() { return g_level.load(std::memory_order_relaxed); }

const char* log_level_name(int level) {
  if (level < 0 || level >= kLevelCount) return "";
  return kLevelNames[level];
}

int format_log_line(int level, char* buffer, size_t size, const char* tag, const char* message) {
  char when[32];
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr ||
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    when[0] = '\0';
  }
  return snprintf(buffer, size, "[%s][%s][%s]: %s\n", when, log_level_name(level), tag ? tag : "",
                  message);
}

void append_to_file(const char* path, const char* bytes, size_t n) {
  // Close-on-exec: another thread may start a shell command meanwhile.
  FILE* file = fopen(path, "a+e");
  if (file == nullptr) return;
  fwrite(bytes, 1, n, file);
  fclose(file);
}

void log_write(int level, const char* tag, const char* format, ...) {
  if (level > log_level()) return;

  char message[kLogMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  char line[kLogLineSize];
  int length = format_log_line(level, line, sizeof line, tag, message);
  if (length < 0) return;
  // Truncation is intended: the line is what fits in the buffer.
  size_t stored =
      static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;

  char path[kLogPathSize];
  if (copy_file_path(path, sizeof path)) {
    append_to_file(path, line, stored);
  } else {
    fwrite(line, 1, stored, stdout);
  }
}

void set_log_level(const char* level_name, const char* file_path) {
  {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (file_path != nullptr) {
      snprintf(g_file_path, sizeof g_file_path, "%s", file_path);
      g_has_file = true;
    } else {
      g_file_path[0] = '\0';
      g_has_file = false;
    }
  }
  if (level_name == nullptr) return;
  for (int i = 0; i < kLevelCount; ++i) {
    if (strcmp(level_name, kLevelNames[i]) == 0) {
      g_level.store(i, std::memory_order_relaxed);
      return;
    }
  }
}

void get_log_level(char* level_buffer, size_t level_size, char* file_buffer, size_t file_size) {
  if (level_buffer != nullptr && level_size > 0) {
    snprintf(level_buffer, level_size, "%s", log_level_name(log_level()));
  }
  if (file_buffer != nullptr && file_size > 0) {
    copy_file_path(file_buffer, file_size);
  }
}

const char* u32_to_text(uint32_t value) {
  static thread_local char buffer[64];
  snprintf(buffer, sizeof buffer, "%u", value);
  return buffer;
}
