// The "CLI_client" personality: one request from the operands, the answer
// printed as indented JSON, or the error text. The exit status is the
// caller's affair (always 0).
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/local_request.h"

void cli_main(const char* tmppath, int count, const char* const* arguments, int timeout_ms) {
  char* reply = nullptr;
  char* error = nullptr;
  if (local_request(tmppath, count, arguments, &reply, &error, timeout_ms) != 0) {
    free(reply);
    reply = nullptr;
  }
  if (error != nullptr) {
    printf("%s\n", error);
    // The usage text is the client's fixed reply to a wrong operand count;
    // the options it leaves out follow it.
    if (strcmp(error, kCliUsage) == 0) printf("%s", kCliOptions);
  } else if (reply != nullptr) {
    // A reply that is not JSON (an empty one included) prints nothing.
    cJSON* json = cJSON_Parse(reply);
    char* printed = json != nullptr ? cJSON_Print(json) : nullptr;
    if (printed != nullptr) printf("%s\n", printed);
    free(printed);
    cJSON_Delete(json);
  }
  free(reply);
  free(error);
}
