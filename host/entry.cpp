// vireo-dpi-inner entry: the options and paths all personalities share, then
// the personality chosen by the program name.
#include "host/entry.h"

#include <stdio.h>

#include <string>

#include "client/local_request.h"
#include "common/constants.h"
#include "common/log.h"
#include "host/options.h"
#include "host/startup.h"
#include "host/unit_test_mode.h"

namespace {

constexpr char kDaemonUsage[] =
    "usage: %s [-d] [-i] [-r code] [-T dir] [-D dir] [-A file] [-O code] [-m value]\n"
    "  -d       debug log (level info) on standard output\n"
    "  -i       interactive Lua console before the main loop\n"
    "  -r code  exit status of the previous run, handed to the application\n"
    "  -T dir   temporary directory: lock, request socket .__scli (default /tmp/.uci/)\n"
    "  -D dir   data directory: upgrades, .bootchk (default ../data/ from the program)\n"
    "  -A file  alive file, re-created before every health probe\n"
    "  -O code  access code; a wrong one ends the program with 129\n"
    "Loads init.bin or init.lua from its own directory (or the data directory\n"
    "after an upgrade). Started as CLI_client it is the request client, as ut it\n"
    "runs the application's unit tests. --version, --help: this text, nothing started.\n";

// --help/--version as the only thing asked for: answered before any option
// is acted on (the daemon would otherwise lock and start). 1 when answered.
int answer_help(const std::string& name, int argc, char** argv) {
  if (argc < 2) return 0;
  std::string first = argv[1];
  if (name == "CLI_client") {
    if (first != "-h" && first != "--help") return 0;
    printf("%s\n%s", kCliUsage, kCliOptions);
    return 1;
  }
  if (name == "ut") return 0;  // every argument belongs to lcmd_unittest
  if (first == "--version") {
    printf("%s %s\n", name.c_str(), VIREO_VERSION);
    return 1;
  }
  if (first != "--help" && first != "-h") return 0;
  printf(kDaemonUsage, name.c_str());
  return 1;
}

}  // namespace

int vireo_main(int argc, char** argv, const DaemonTiming& timing) {
  if (answer_help(program_name(argv[0]), argc, argv) != 0) return 0;
  StartOptions options = parse_options(argc, argv);
  if (options.debug) set_log_level("info", nullptr);
  enter_program_directory(argv[0]);
  std::string program_dir;
  if (apply_default_paths(&options, &program_dir) != 0) return kCodeError;

  std::string name = program_name(argv[0]);
  if (name == "CLI_client") {
    // Without any temporary directory the client still names the default
    // socket path in its connect failure (kTmpDir without its final slash).
    std::string tmppath =
        options.tmppath.empty() ? std::string(kTmpDir, sizeof kTmpDir - 2) : options.tmppath;
    cli_main(tmppath.c_str(), argc - options.first_operand, argv + options.first_operand);
    return 0;
  }
  if (name == "ut") {
    run_unit_tests(program_dir.c_str(), argc - 1, argv + 1);
    return 0;
  }
  run_daemon(options, program_dir.c_str(), timing);
}
