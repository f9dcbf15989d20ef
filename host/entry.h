// The whole vireo-dpi-inner program: options and paths, then the personality
// chosen by the program name (daemon, "CLI_client" or "ut").
#pragma once

#include "host/startup.h"

// The daemon's health check runs with `timing`. Returns the process status
// for the personalities that end (the daemon never returns).
int vireo_main(int argc, char** argv, const DaemonTiming& timing);
