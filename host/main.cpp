// vireo-dpi-inner entry: personality by program name.
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "host/unit_test_mode.h"

int main(int argc, char** argv) {
  char name_copy[4096];
  snprintf(name_copy, sizeof name_copy, "%s", argv[0]);
  std::string base = basename(name_copy);
  snprintf(name_copy, sizeof name_copy, "%s", argv[0]);
  if (chdir(dirname(name_copy)) != 0) {
    // Ignored: the current directory then stands for the program directory.
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  if (base == "ut") return run_unit_tests(cwd, argc - 1, argv + 1);
  printf("not available yet\n");
  return 0;
}
