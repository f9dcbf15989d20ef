// Names and values the two programs share: the access code, the installed
// layout's fixed directories, the size of path buffers and the exit statuses
// that carry the daemon's (and the application's) wishes to the supervisor.
// The CENUM table of every engine publishes the APP_RETCODE_* codes from here.
#pragma once

#include <cstddef>

// The only value the daemon's -O accepts (any other ends it with 129); the
// supervisor passes it to an upgraded copy, c.arch hands it out as "oui".
constexpr char kAccessCode[] = "corvina_ZTR00K-B";

// The installed layout: the temporary directory, and the data directory
// relative to the programs' directory.
constexpr char kTmpDir[] = "/tmp/.uci/";
constexpr char kDataDir[] = "../data/";

// The boot-check marker in the data directory: the supervisor writes it, the
// daemon reads which copies ("luadata", "sigdata") to start from.
constexpr char kMarkerName[] = ".bootchk";

// Path buffers: longer paths are cut to the buffer.
constexpr size_t kPathSize = 4096;

// Exit statuses 128..199. The first eight are CENUM's APP_RETCODE_* codes.
constexpr int kCodeNormal = 128;           // APP_RETCODE_NORMAL: the health check gave up
constexpr int kCodeError = 129;            // APP_RETCODE_ERROR: the start failed
constexpr int kCodeUpdate = 130;           // APP_RETCODE_UPDATE: unpack the staged archive
constexpr int kCodeUpdateLua = 131;        // APP_RETCODE_UPDATE_LUA: install the staged bundle
constexpr int kCodeUpdateSig = 132;        // APP_RETCODE_UPDATE_SIG
constexpr int kCodeRestore = 160;          // APP_RETCODE_RESTORE: start everything again
constexpr int kCodeMemoryOverlimit = 180;  // APP_RETCODE_MEMORY_OVERLIMIT
constexpr int kCodeCommandExit = 181;      // APP_RETCODE_COMMAND_EXIT
// The supervisor's own record of a kill by its liveness check.
constexpr int kCodeKilledByWatchdog = 199;
