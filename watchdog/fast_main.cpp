// Test build of the supervisor: the same program with short waits, so that
// end-to-end tests see restarts and liveness kills within seconds. One
// "second" of the restart delays lasts 100 ms; check_alive runs every second;
// the run file is trimmed past 4 KiB, so that a test sees it happen; an
// upgrade pauses 10 ms after each entry it moves into the data directory, so
// that a kill at a random moment often falls among the moves.
#include "watchdog/supervisor.h"

int main(int argc, char** argv) {
  return watchdog_main(argc, argv, WatchTiming{100, 1000, 4096, 10});
}
