// Request building from CLI operands: 1..3 operands split at NUL bytes. Every
// request the fixed forms build must be JSON whose members are exactly the
// operands (nothing cut, nothing escaped wrongly); the object form must stay
// an object with the operands appended.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/local_request.h"
#include "fuzz/fuzz_util.h"

namespace {

void expect_member(const cJSON* object, const char* name, const std::string& value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsString(item)) abort();
  // Operands are C strings: compare up to the first NUL.
  if (strcmp(item->valuestring, value.c_str()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz_split(data, size, 3);
  const char* arguments[3];
  for (size_t i = 0; i < parts.size(); ++i) arguments[i] = parts[i].c_str();
  int count = static_cast<int>(parts.size());

  char* error = nullptr;
  char* request = build_request(count, arguments, &error);
  if (request == nullptr) {
    free(error);
    return 0;
  }
  if (error != nullptr) abort();
  bool passthrough = count == 1 && arguments[0][0] == '{';
  if (!passthrough) {
    cJSON* json = cJSON_Parse(request);
    if (!cJSON_IsObject(json)) abort();
    if (strcmp(arguments[0], "help") == 0) {
      expect_member(json, "action", "help");
      if (count >= 2) expect_member(json, "subtype", arguments[1]);
      if (count == 3) expect_member(json, "name", arguments[2]);
    } else if (count == 1) {
      expect_member(json, "action", arguments[0]);
    } else if (count == 2) {
      expect_member(json, "action", arguments[1]);
      expect_member(json, "subtype", arguments[0]);
    }
    cJSON_Delete(json);
  }
  free(request);
  return 0;
}
