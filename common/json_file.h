// Whole-file JSON reading and case-insensitive member access on cJSON trees.
// None of these report anything: failures give null, 0 or false.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct CjsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

// The parsed tree (caller frees with cJSON_Delete), or null for a missing,
// empty, unreadable or malformed file. Text after the first value is ignored.
cJSON* read_json_file(const char* path);

// The member's string, owned by the tree; null when absent or not a string.
const char* json_get_string(const cJSON* object, const char* key);

// Number truncated toward zero, true as 1; everything else 0.
int json_get_int(const cJSON* object, const char* key);

// True only for the literal true.
bool json_is_true(const cJSON* object, const char* key);
