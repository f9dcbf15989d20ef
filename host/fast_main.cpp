// Test build of the daemon: the same program with a health check that probes
// every second and gives each probe a second, so that end-to-end tests see a
// hung application detected within seconds.
#include "host/entry.h"

int main(int argc, char** argv) { return vireo_main(argc, argv, DaemonTiming{1000, 1000}); }
