// Request texts built from CLI operands. The fixed forms are JSON-escaped and
// bounded; the object form goes through cJSON. No Lua, no exceptions.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/local_request.h"
#include "common/error_text.h"

const char kCliUsage[] =
    "usage is following:\n\n"
    "1. ./CLI_client '{}'\n"
    "    all is in one json\n"
    "2. ./CLI_client help [subtype action]\n"
    "    help usage\n"
    "       only help, means all brief help\n"
    "       help and subtype, means subtype help\n"
    "       help and subtype and action, means action help for such subtype\n"
    "3. ./CLI_client subtype[:type] action ['{}']\n"
    "   args will be expanded to '{type = type, subtype = subtype, action = action, ...}'\n"
    "   last parameter can be empty if action need not any parameter\n";

const char kCliOptions[] =
    "options (before the operands):\n"
    "   -T dir      temporary directory holding the request socket .__scli (default /tmp/.uci/)\n"
    "   -h, --help  this text; no request is sent\n"
    "the reply is awaited up to 180 seconds; the exit status is 0 whatever it says\n";

namespace {

// A fixed-form request under construction. Overflow is remembered instead of
// cutting, so a request is never sent with a value chopped off.
struct FixedText {
  char data[kFixedRequestSize];
  size_t length = 0;
  bool overflow = false;
};

void append_bytes(FixedText* text, const char* bytes, size_t n) noexcept {
  if (text->overflow || text->length + n >= sizeof text->data) {
    text->overflow = true;
    return;
  }
  memcpy(text->data + text->length, bytes, n);
  text->length += n;
  text->data[text->length] = '\0';
}

void append_raw(FixedText* text, const char* bytes) noexcept {
  append_bytes(text, bytes, strlen(bytes));
}

// Appends `value` as the inside of a JSON string: quotes, backslashes and
// control characters escaped as cJSON does, every other byte unchanged.
void append_escaped(FixedText* text, const char* value) noexcept {
  static const struct {
    unsigned char byte;
    const char* escape;
  } kShortEscapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                       {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
    const char* escape = nullptr;
    for (const auto& entry : kShortEscapes) {
      if (entry.byte == *p) escape = entry.escape;
    }
    char unicode[8];
    if (escape == nullptr && *p < 0x20) {
      snprintf(unicode, sizeof unicode, "\\u%04x", *p);
      escape = unicode;
    }
    if (escape != nullptr) {
      append_raw(text, escape);
    } else {
      append_bytes(text, reinterpret_cast<const char*>(p), 1);
    }
  }
}

// Appends `"name":"value"`, preceded by ", " unless it is the first member.
void append_member(FixedText* text, const char* name, const char* value) noexcept {
  if (text->length > 1) append_raw(text, ", ");
  append_raw(text, "\"");
  append_raw(text, name);
  append_raw(text, "\":\"");
  append_escaped(text, value);
  append_raw(text, "\"");
}

char* finish_fixed(const FixedText& text, char** error_slot) noexcept {
  if (text.overflow) {
    set_error_format(error_slot, "request too long: at most %zu bytes in this form",
                     kFixedRequestSize - 1);
    return nullptr;
  }
  char* copy = strdup(text.data);
  if (copy == nullptr) set_error_text(error_slot, "malloc failed");
  return copy;
}

// What a parsed value that is not an object is, for the error text.
const char* json_kind(const cJSON* value) noexcept {
  if (cJSON_IsArray(value)) return "an array";
  if (cJSON_IsNumber(value)) return "a number";
  if (cJSON_IsString(value)) return "a string";
  if (cJSON_IsTrue(value)) return "true";
  if (cJSON_IsFalse(value)) return "false";
  return "null";
}

// S, A, J: J with "subtype" and "action" appended, printed compactly.
char* build_object_request(const char* subtype, const char* action, const char* json,
                           char** error_slot) noexcept {
  cJSON* object = cJSON_Parse(json);
  if (object == nullptr) {
    set_error_text(error_slot, "failed to json parse");
    return nullptr;
  }
  // Members can only be appended to an object; anything else would turn into
  // a request that is not an object at all.
  if (!cJSON_IsObject(object)) {
    set_error_format(error_slot, "the members must be a JSON object, not %s", json_kind(object));
    cJSON_Delete(object);
    return nullptr;
  }
  char* printed = nullptr;
  if (cJSON_AddStringToObject(object, "subtype", subtype) == nullptr ||
      cJSON_AddStringToObject(object, "action", action) == nullptr) {
    set_error_text(error_slot, "malloc failed");
  } else {
    // cJSON allocates with malloc (default hooks), so the caller's free fits.
    printed = cJSON_PrintUnformatted(object);
    if (printed == nullptr) set_error_text(error_slot, "failed to PrintUnformatted");
  }
  cJSON_Delete(object);
  return printed;
}

}  // namespace

char* build_request(int count, const char* const* arguments, char** error_slot) {
  if (count < 1 || count > 3 || arguments == nullptr) {
    set_error_text(error_slot, kCliUsage);
    return nullptr;
  }
  FixedText text;
  append_raw(&text, "{");
  if (strcmp(arguments[0], "help") == 0) {
    append_member(&text, "action", "help");
    if (count >= 2) append_member(&text, "subtype", arguments[1]);
    if (count == 3) append_member(&text, "name", arguments[2]);
  } else if (count == 1) {
    if (arguments[0][0] == '{') {
      char* copy = strdup(arguments[0]);
      if (copy == nullptr) set_error_text(error_slot, "malloc failed");
      return copy;
    }
    if (arguments[0][0] == '[') return nullptr;  // refused without a text
    append_member(&text, "action", arguments[0]);
  } else if (count == 2) {
    append_member(&text, "action", arguments[1]);
    append_member(&text, "subtype", arguments[0]);
  } else {
    return build_object_request(arguments[0], arguments[1], arguments[2], error_slot);
  }
  append_raw(&text, "}");
  return finish_fixed(text, error_slot);
}
