/*
 * Loads a whole JSON file into memory for cJSON and reads typed members of a parsed object. Every
 * accessor tolerates a null object or key and falls back to null, 0 or false.
 */
#include "common/json_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>

cJSON* read_json_file(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || st.st_size <= 0) return nullptr;
  // On a 32-bit target a huge file's size does not fit the buffer length.
  if (static_cast<unsigned long long>(st.st_size) >= SIZE_MAX) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  char* buffer = static_cast<char*>(malloc(size + 1));
  if (buffer == nullptr) {
    close(fd);
    return nullptr;
  }
  // A single read: a short read parses only the bytes that arrived, and a failed one leaves an
  // empty text that cJSON_Parse turns into null.
  ssize_t got = read(fd, buffer, size);
  buffer[got > 0 ? got : 0] = '\0';
  cJSON* tree = cJSON_Parse(buffer);
  close(fd);
  free(buffer);
  return tree;
}

const char* json_get_string(const cJSON* object, const char* key) {
  if (object == nullptr || key == nullptr) return nullptr;
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsString(item)) return nullptr;
  return item->valuestring;
}

int json_get_int(const cJSON* object, const char* key) {
  if (object == nullptr || key == nullptr) return 0;
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // True counts as 1 before the number check; false and every other type give 0.
  if (cJSON_IsTrue(item)) return 1;
  if (!cJSON_IsNumber(item)) return 0;
  double value = std::trunc(item->valuedouble);
  // Saturate instead of overflowing on out-of-range numbers.
  if (std::isnan(value)) return 0;
  // For example 3e9 truncates to 3000000000, at least INT_MAX, so INT_MAX comes back; -2.7
  // truncates to -2.
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

bool json_is_true(const cJSON* object, const char* key) {
  if (object == nullptr || key == nullptr) return false;
  return cJSON_IsTrue(cJSON_GetObjectItem(object, key));
}
