// vireo-dpi-inner entry: the options and paths all personalities share, then
// the personality chosen by the program name.
#include "host/entry.h"

#include <string>

#include "client/local_request.h"
#include "common/constants.h"
#include "common/log.h"
#include "host/options.h"
#include "host/startup.h"
#include "host/unit_test_mode.h"

int vireo_main(int argc, char** argv, const DaemonTiming& timing) {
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
