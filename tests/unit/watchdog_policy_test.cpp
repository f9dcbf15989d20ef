// The supervisor's pure decisions: wait statuses, what follows an exit, the
// segmentation-fault back-off, launch arguments, shell commands and records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "watchdog/policy.h"

namespace {

// Joins argv with single spaces so that a whole argument list can be compared against one expected
// string.
std::string joined(const LaunchArgs& args) {
  std::string text;
  for (int i = 0; i < args.argc; ++i) {
    if (i > 0) text += ' ';
    text += args.argv[i];
  }
  return text;
}

// Statuses come from real shells. "ulimit -c 0" keeps SIGSEGV from writing a core file, and $$ is
// the shell itself, so system() returns its death by signal. exited is 1 with the exit code, or 0
// with the signal number.
TEST(WatchdogPolicy, DecodesRealWaitStatuses) {
  struct Case {
    const char* command;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {0, 1}},         {"exit 128", {128, 1}},    {"exit 255", {255, 1}},
      {"kill -SEGV $$", {11, 0}}, {"kill -KILL $$", {9, 0}}, {"kill -TERM $$", {15, 0}},
  };
  for (const Case& c : cases) {
    std::string command = "ulimit -c 0; " + std::string(c.command);
    int status = system(command.c_str());
    ExitStatus got = decode_wait_status(status);
    EXPECT_EQ(got.code, c.expected.code) << c.command;
    EXPECT_EQ(got.exited, c.expected.exited) << c.command;
  }
}

// Exit 129 fails and 130 to 132 upgrade. Exit 160 restarts all, and the other listed exits restart
// one. Every signal restarts one; SIGSEGV also asks for a delay. A SIGKILL sent by the watchdog is
// reported as code 199, while its SIGTERM keeps 15.
TEST(WatchdogPolicy, DecisionTable) {
  using A = ExitAction;
  struct Case {
    ExitStatus status;
    bool killed_by_watchdog;
    A action;
    int code;
    bool segv;
  } cases[] = {
      {{0, 1}, false, A::kRestartOne, 0, false},     {{128, 1}, false, A::kRestartOne, 128, false},
      {{129, 1}, false, A::kFail, 129, false},       {{130, 1}, false, A::kUpgrade, 130, false},
      {{131, 1}, false, A::kUpgrade, 131, false},    {{132, 1}, false, A::kUpgrade, 132, false},
      {{160, 1}, false, A::kRestartAll, 160, false}, {{180, 1}, false, A::kRestartOne, 180, false},
      {{181, 1}, false, A::kRestartOne, 181, false}, {{7, 1}, false, A::kRestartOne, 7, false},
      {{11, 1}, false, A::kRestartOne, 11, false},  // exit status 11 is no SIGSEGV
      {{11, 0}, false, A::kRestartOne, 11, true},    {{9, 0}, true, A::kRestartOne, 199, false},
      {{9, 0}, false, A::kRestartOne, 9, false},     {{15, 0}, true, A::kRestartOne, 15, false},
      {{129, 0}, false, A::kRestartOne, 129, false},  // only an exit status fails the cycle
      {{6, 0}, false, A::kRestartOne, 6, false},
  };
  for (const Case& c : cases) {
    ExitDecision d = decide_after_exit(c.status, c.killed_by_watchdog);
    std::string name = std::to_string(c.status.code) + (c.status.exited ? " exit" : " signal") +
                       (c.killed_by_watchdog ? " killed" : "");
    EXPECT_EQ(d.action, c.action) << name;
    EXPECT_EQ(d.code, c.code) << name;
    EXPECT_EQ(d.segv_delay, c.segv) << name;
  }
}

// The delays go 60, then 600 more each time (660, 1260), and are capped at 7200 from the fourth
// crash on. A huge count also stays at 7200.
TEST(WatchdogPolicy, SegvBackOffSequence) {
  std::vector<unsigned> got;
  for (unsigned n = 1; n <= 6; ++n) got.push_back(segv_delay_seconds(n));
  EXPECT_EQ(got, (std::vector<unsigned>{60, 660, 1260, 7200, 7200, 7200}));
  EXPECT_EQ(segv_delay_seconds(1000000), 7200u);
}

// Code 0 adds no "-r", while -1 adds "-r -1". "-d" follows the code. The cases with an alive path
// and boot_ok set add "-A", "-T /tmp/.uci/", "-D ../data/" and "-O".
TEST(WatchdogPolicy, LaunchArguments) {
  const char* alive = "/tmp/.uci//vireo-dpi-inner.alive";
  struct Case {
    const char* path;
    const char* alive;
    int code, debug, boot_ok;
    const char* expected;
  } cases[] = {
      {"vireo-dpi-inner", "", 0, 0, 0, "vireo-dpi-inner"},
      {"vireo-dpi-inner", "", 0, 1, 0, "vireo-dpi-inner -d"},
      {"vireo-dpi-inner", "", 9, 0, 0, "vireo-dpi-inner -r 9"},
      {"../data//vireo-dpi-inner", alive, 0, 0, 1,
       "../data//vireo-dpi-inner -A /tmp/.uci//vireo-dpi-inner.alive -T /tmp/.uci/ -D ../data/ "
       "-O corvina_ZTR00K-B"},
      {"../data//vireo-dpi-inner", alive, 128, 1, 1,
       "../data//vireo-dpi-inner -r 128 -d -A /tmp/.uci//vireo-dpi-inner.alive -T /tmp/.uci/ -D "
       "../data/ -O corvina_ZTR00K-B"},
      {"prog", nullptr, -1, 0, 0, "prog -r -1"},
  };
  for (const Case& c : cases) {
    LaunchArgs args;
    build_launch_args(c.path, c.alive, c.code, c.debug, c.boot_ok, &args);
    EXPECT_EQ(joined(args), c.expected);
    // The list ends with a null pointer, as exec-style calls require.
    EXPECT_EQ(args.argv[args.argc], nullptr);
  }
  LaunchArgs full;
  // Every option present gives 12 arguments: p, -r 1, -d, -A alive, -T dir, -D dir and -O tag.
  build_launch_args("p", alive, 1, 1, 1, &full);
  EXPECT_EQ(full.argc, 12);
}

// Each argument is cut to 255 characters, here from 300.
TEST(WatchdogPolicy, LaunchArgumentCutTo255) {
  std::string longer(300, 'x');
  LaunchArgs args;
  build_launch_args(longer.c_str(), "", 0, 0, 0, &args);
  EXPECT_EQ(std::string(args.argv[0]), std::string(255, 'x'));
}

// Words made only of the shown plain characters pass unchanged. Anything else is wrapped in single
// quotes, and an empty word becomes ''. An embedded quote becomes '\'' so that the shell rejoins
// the pieces.
TEST(WatchdogPolicy, ShellQuote) {
  struct Case {
    const char* word;
    const char* expected;
  } cases[] = {
      {"vireo-dpi-inner", "vireo-dpi-inner"},
      {"/tmp/.uci//ttupgrade.tgz", "/tmp/.uci//ttupgrade.tgz"},
      {"a_b.c,d:e@f%g+h=i-j", "a_b.c,d:e@f%g+h=i-j"},
      {"", "''"},
      {"two words", "'two words'"},
      {"x;reboot", "'x;reboot'"},
      {"$(id)", "'$(id)'"},
      {"it's", "'it'\\''s'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.word), c.expected) << c.word;
}

// The process name is quoted by shell_quote, and killall's output is discarded. The tar command
// must fit the given size: a 3000-character path in 2048 bytes gives -1.
TEST(WatchdogPolicy, ShellCommands) {
  char command[8192];
  ASSERT_EQ(build_killall_command("vireo-dpi-inner", command, sizeof command), 0);
  EXPECT_STREQ(command, "killall -9 vireo-dpi-inner >/dev/null 2>&1");
  ASSERT_EQ(build_killall_command("a;b", command, sizeof command), 0);
  EXPECT_STREQ(command, "killall -9 'a;b' >/dev/null 2>&1");
  ASSERT_EQ(build_tar_command("/tmp/.uci//ttupgrade.tgz", "../data/", command, 2048), 0);
  EXPECT_STREQ(command, "tar -zxf /tmp/.uci//ttupgrade.tgz -C ../data/");
  std::string huge(3000, 'a');
  EXPECT_EQ(build_tar_command(huge.c_str(), "../data/", command, 2048), -1);
}

// A record is the time, ": ", the name, then either "exited normally with code(N)" or "killed by
// signal(N)", and a newline.
TEST(WatchdogPolicy, ExitRecords) {
  char record[256];
  const char* when = "Sat Dec 12 18:24:21 2026";
  size_t n = format_exit_record(when, 128, 1, "vireo-dpi-inner", record, sizeof record);
  EXPECT_EQ(std::string(record, n),
            "Sat Dec 12 18:24:21 2026: vireo-dpi-inner exited normally with code(128)\n");
  n = format_exit_record(when, 9, 0, "vireo-dpi-inner", record, sizeof record);
  EXPECT_EQ(std::string(record, n),
            "Sat Dec 12 18:24:21 2026: vireo-dpi-inner killed by signal(9)\n");
  std::string longer(400, 'n');
  n = format_exit_record(when, 0, 1, longer.c_str(), record, sizeof record);
  // A 400-character name in a 256-byte buffer returns 255, the characters that fit beside the
  // terminator.
  EXPECT_EQ(n, 255u);

  char now[64];
  format_record_time(now, sizeof now);
  // The current time is formatted to 24 characters, the same length as the sample time above.
  EXPECT_EQ(strlen(now), 24u) << now;
}

}  // namespace
