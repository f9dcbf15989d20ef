// Why the supervisor's "config" was refused or read otherwise than its
// author may have meant: extra lines printed beside "failed to init daemon",
// naming the file, the member and what is wrong with it.
#pragma once

#include <cjson/cJSON.h>
#include <stdio.h>

// The file could not be read as JSON: missing, unreadable, empty, or where
// parsing stopped. One line to `out`.
void report_config_unreadable(FILE* out, const char* path);

// Members the supervisor does not know in "__watch" and in each element of
// "processes" (a misspelt "process" would otherwise quietly mean the
// default), a top-level member that looks like a misspelt "__watch",
// processes past the fourth, and an element
// without a string "base". Members are matched ignoring case, as the
// supervisor reads them. One line per finding to `out`.
void report_config_members(FILE* out, const char* path, const cJSON* tree);
