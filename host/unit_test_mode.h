// The "ut" personality: one engine from the program directory, one call of
// the application's lcmd_unittest with the command-line arguments.
#pragma once

// Always 0.
int run_unit_tests(const char* program_dir, int count, char** arguments);
