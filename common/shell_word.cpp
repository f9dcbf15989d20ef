/*
 * Quotes a value for /bin/sh only when it holds a character outside a fixed safe set.
 */
#include "common/shell_word.h"

#include <cstring>

namespace {

bool is_safe_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // NUL is excluded because strchr would match the set's own terminator.
  return c != '\0' && std::strchr("_.,:/@%+=-", c) != nullptr;
}

}  // namespace

std::string shell_word(std::string_view value) {
  bool safe = true;
  for (char c : value) safe = safe && is_safe_char(c);
  if (safe) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}
