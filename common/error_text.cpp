/*
 * Fills caller-owned error slots: the formatted variant renders into a 300-byte stack buffer and
 * passes it on, and a slot is replaced only once its copy exists.
 */
#include "common/error_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void set_error_text(char** slot, const char* text) {
  if (slot == nullptr || text == nullptr || text[0] == '\0') return;
  char* copy = strdup(text);
  if (copy == nullptr) return;
  free(*slot);
  *slot = copy;
}

void set_error_format(char** slot, const char* format, ...) {
  if (slot == nullptr) return;
  char text[300];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  set_error_text(slot, text);
}
