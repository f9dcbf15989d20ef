// Command line, program directory and default paths shared by the three
// personalities, plus the daemon's path decisions (script directories from
// the boot-check marker, the single-instance lock).
#pragma once

#include <cstdint>
#include <string>

struct StartOptions {
  uint32_t ret_code = 0;   // -r: exit status of the previous run
  bool console = false;    // -i
  bool debug = false;      // -d
  std::string tmppath;     // -T, canonical; empty when absent
  std::string datapath;    // -D, canonical; empty when absent
  std::string alive_path;  // -A, unchanged; empty: no alive file
  std::string tmp_given;   // -T as given when it named no existing directory
  std::string data_given;  // -D as given when it named no existing directory
  int first_operand = 1;   // index into argv where operands start
};

// Reads the options "r:m:T:D:A:O:di" (no permutation). An -O value other than
// the access code ends the process at once with status 129; the only word
// said is "access code rejected" on standard error (stdout stays silent).
StartOptions parse_options(int argc, char** argv);

// realpath of `path`, or "" when it cannot be resolved.
std::string canonical_path(const char* path);

// Changes into the directory part of argv[0]; a failure is ignored.
void enter_program_directory(const char* argv0);

// Records the program directory (the working directory by now) in
// `program_dir` and fills absent tmppath/datapath with the defaults (data
// relative to the program directory). -1 after a fatal log line when the
// working directory cannot be determined (deeper than 4095 bytes, removed).
// A -T or -D that named no existing directory is reported on standard error
// with the default taken in its place.
[[nodiscard]] int apply_default_paths(StartOptions* options, std::string* program_dir);

// POSIX basename of argv[0], which chooses the personality.
std::string program_name(const char* argv0);

struct ScriptDirs {
  std::string luapath;
  std::string sigpath;
};

// The program directory, or `datapath` for each of "luadata"/"sigdata" that
// is 1 (or true) in `datapath`/.bootchk. An empty datapath reads no marker.
ScriptDirs choose_script_dirs(const std::string& datapath, const std::string& program_dir);

// Takes tmppath/app_b01_run.pid with this process's id; the lock is held for
// the life of the process. 0, or -1 after logging "already running".
[[nodiscard]] int main_run_set(const std::string& tmppath);
