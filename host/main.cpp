// vireo-dpi-inner: the program with the daemon's fixed health-check timing.
#include "host/entry.h"

int main(int argc, char** argv) { return vireo_main(argc, argv, kDaemonTiming); }
