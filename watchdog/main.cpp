// dpi-watchdog: keeps the daemon (or the programs "config" names) running.
#include "watchdog/supervisor.h"

int main(int argc, char** argv) { return watchdog_main(argc, argv, kWatchTiming); }
