// Findings about the supervisor's "config" in words (see config_report.h).
#include "watchdog/config_report.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "common/json_file.h"
#include "watchdog/supervisor.h"

namespace {

// Matches case-insensitively against a null-terminated list, so "Processes" counts as known and is
// not reported.
bool known(const char* name, const char* const* names) {
  for (; *names != nullptr; ++names) {
    if (strcasecmp(name, *names) == 0) return true;
  }
  return false;
}

// Each member of `object` that is not among `names`, printed with `where`.
void report_unknown(FILE* out, const char* path, const cJSON* object, const char* where,
                    const char* const* names, const char* expected) {
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object) {
    // Members without a name, such as array elements, are skipped.
    if (member->string != nullptr && !known(member->string, names)) {
      fprintf(out, "config %s: unknown member \"%s\" in %s (known: %s), ignored\n", path,
              member->string, where, expected);
    }
  }
}

}  // namespace

// Checks in order stat, file type, size, opening and parsing; only the first problem found is
// printed.
void report_config_unreadable(FILE* out, const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(out, "config %s: %s\n", path, strerror(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(out, "config %s: not a regular file\n", path);
    return;
  }
  if (st.st_size == 0) {
    fprintf(out, "config %s: empty\n", path);
    return;
  }
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    fprintf(out, "config %s: %s\n", path, strerror(errno));
    return;
  }
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  fclose(file);
  const char* end = nullptr;
  // Not requiring a NUL right after the JSON; on failure end receives the position where parsing
  // stopped.
  cJSON* tree = cJSON_ParseWithOpts(text.c_str(), &end, 0);
  // If the text parses, the JSON itself is fine, so the message only says the file could not be
  // read whole.
  if (tree != nullptr) {
    cJSON_Delete(tree);
    fprintf(out, "config %s: cannot be read whole\n", path);
    return;
  }
  // The offset is counted from the start of the text, and is 0 when the parser set no position.
  size_t offset = end != nullptr ? static_cast<size_t>(end - text.c_str()) : 0;
  fprintf(out, "config %s: not valid JSON (stops at byte %zu)\n", path, offset);
}

void report_config_members(FILE* out, const char* path, const cJSON* tree) {
  // Both lists end in nullptr, as known() requires.
  static const char* const kWatchMembers[] = {"processes", nullptr};
  static const char* const kProcessMembers[] = {"base", "excheck", nullptr};
  const cJSON* watch = cJSON_GetObjectItem(tree, "__watch");
  // Without "__watch", the message says only the default program runs.
  if (watch == nullptr) {
    // Other top-level members are the application's; only one that looks
    // like a misspelt section (a leading "_", or "watch" in it) is worth a
    // word ("{}" is the plain default).
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, tree) {
      const char* name = member->string;
      // For example "_watch" or "Watchdog" is reported, while "name" is not.
      if (name != nullptr && (name[0] == '_' || strcasestr(name, "watch") != nullptr)) {
        fprintf(out, "config %s: no \"__watch\" member (\"%s\" is not it): running %s alone\n",
                path, name, kDefaultProgram);
      }
    }
    return;
  }
  report_unknown(out, path, watch, "\"__watch\"", kWatchMembers, "processes");
  const cJSON* processes = cJSON_GetObjectItem(watch, "processes");
  if (processes == nullptr) {
    fprintf(out, "config %s: no \"__watch\".\"processes\": running %s alone\n", path,
            kDefaultProgram);
    return;
  }
  if (!cJSON_IsArray(processes)) {
    fprintf(out, "config %s: \"__watch\".\"processes\" is not a list\n", path);
    return;
  }
  int index = 0;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, processes) {
    char where[64];
    snprintf(where, sizeof where, "\"processes\"[%d]", index);
    // Elements 0 to kMaxEntries-1 are checked; the message names the first element past the limit,
    // and the rest are not examined.
    if (index >= kMaxEntries) {
      fprintf(out, "config %s: %s and later ignored: at most %d programs\n", path, where,
              kMaxEntries);
      return;
    }
    // A missing or non-string "base" is reported, and the element's unknown members are still
    // checked.
    if (json_get_string(element, "base") == nullptr) {
      fprintf(out, "config %s: %s has no string member \"base\"\n", path, where);
    }
    report_unknown(out, path, element, where, kProcessMembers, "base, excheck");
    ++index;
  }
}
