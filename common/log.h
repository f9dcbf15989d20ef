// Log core shared by both programs: one line per call, filtered by a
// process-wide level, written to standard output or appended to a file.
// Settings may change while other threads log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/constants.h"

enum LogLevel : int {
  kLogFatal = 0,
  kLogError = 1,
  kLogWarn = 2,
  kLogInfo = 3,
  kLogDebug = 4,
  kLogTrace = 5,
};

constexpr size_t kLogMessageSize = 3968;
constexpr size_t kLogLineSize = 4096;
// The log file path is kept up to 4095 bytes (a path buffer).
constexpr size_t kLogPathSize = kPathSize;

// Writes "[time][level][tag]: message\n" when `level` is at or above the
// current severity threshold.
void log_write(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define LOG_FATAL(tag, ...) log_write(kLogFatal, (tag), __VA_ARGS__)
#define LOG_ERROR(tag, ...) log_write(kLogError, (tag), __VA_ARGS__)
#define LOG_WARN(tag, ...) log_write(kLogWarn, (tag), __VA_ARGS__)
#define LOG_INFO(tag, ...) log_write(kLogInfo, (tag), __VA_ARGS__)
#define LOG_DEBUG(tag, ...) log_write(kLogDebug, (tag), __VA_ARGS__)
#define LOG_TRACE(tag, ...) log_write(kLogTrace, (tag), __VA_ARGS__)

// `file_path` may be null: output returns to standard output. An unknown
// level name leaves the level unchanged (the file change still applies).
void set_log_level(const char* level_name, const char* file_path);

// Copies the current level name and, when a log file is set, its path (the
// file buffer is left untouched otherwise). Either buffer may be null.
void get_log_level(char* level_buffer, size_t level_size, char* file_buffer, size_t file_size);

// Current level as a number (0..5).
int log_level();

// Name of a level ("fatal".."trace"), or "" outside the table.
const char* log_level_name(int level);

// Builds the full line for `message` into `buffer`; returns the length the
// line has (as snprintf does: it may exceed `size` - 1 when cut).
int format_log_line(int level, char* buffer, size_t size, const char* tag, const char* message);

// Appends n bytes to `path` ("a+", close-on-exec); silently does nothing if
// it cannot open.
void append_to_file(const char* path, const char* bytes, size_t n);

// "%u" of value in a per-thread 64-byte buffer, overwritten by the next call.
const char* u32_to_text(uint32_t value);
