// Pure decisions and texts of the supervisor (see policy.h).
#include "watchdog/policy.h"

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "common/shell_word.h"

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 1};
  if (WIFSIGNALED(status)) return {WTERMSIG(status), 0};
  // waitpid without WUNTRACED reports only the two above; keep the raw
  // value rather than invent one.
  return {status, 0};
}

ExitDecision decide_after_exit(ExitStatus status, bool killed_by_watchdog) {
  int code = status.code;
  // Checked on the code alone, as the liveness kill arrives as SIGKILL.
  if (code == 9 && killed_by_watchdog) code = kCodeKilledByWatchdog;
  if (status.exited) {
    switch (code) {
      case kCodeError:
        return {ExitAction::kFail, code, false};
      case kCodeUpdate:
      case kCodeUpdateLua:
      case kCodeUpdateSig:
        return {ExitAction::kUpgrade, code, false};
      case kCodeRestore:
        return {ExitAction::kRestartAll, code, false};
      default:
        return {ExitAction::kRestartOne, code, false};
    }
  }
  return {ExitAction::kRestartOne, code, code == 11};
}

unsigned segv_delay_seconds(unsigned n) {
  if (n == 0) n = 1;
  if (n <= 3) return 600 * n - 540;
  return 7200;
}

// Each slot keeps at most 255 characters; a longer text is cut, as the slots
// are fixed. Names that would not fit are refused when the config is loaded.
static void put_arg(LaunchArgs* out, const char* text) {
  snprintf(out->slots[out->argc], kArgSlotSize, "%s", text);
  out->argv[out->argc] = out->slots[out->argc];
  out->argc++;
}

void build_launch_args(const char* path, const char* alive_path, int code, int debug, int boot_ok,
                       LaunchArgs* out) {
  out->argc = 0;
  put_arg(out, path);
  if (code != 0) {
    char number[16];
    snprintf(number, sizeof number, "%d", code);
    put_arg(out, "-r");
    put_arg(out, number);
  }
  if (debug == 1) put_arg(out, "-d");
  if (alive_path != nullptr && alive_path[0] != '\0') {
    put_arg(out, "-A");
    put_arg(out, alive_path);
  }
  if (boot_ok == 1) {
    const char* upgraded[] = {"-T", kTmpDir, "-D", kDataDir, "-O", kAccessCode};
    for (const char* arg : upgraded) put_arg(out, arg);
  }
  out->argv[out->argc] = nullptr;
}

std::string shell_quote(std::string_view word) {
  // An empty operand must stay one (empty) word.
  return word.empty() ? std::string("''") : shell_word(word);
}

static int fits(int written, size_t size) {
  return (written >= 0 && static_cast<size_t>(written) < size) ? 0 : -1;
}

int build_killall_command(const char* name, char* out, size_t size) {
  std::string word = shell_quote(name);
  return fits(snprintf(out, size, "killall -9 %s >/dev/null 2>&1", word.c_str()), size);
}

int build_tar_command(const char* archive, const char* dir, char* out, size_t size) {
  std::string a = shell_quote(archive);
  std::string d = shell_quote(dir);
  return fits(snprintf(out, size, "tar -zxf %s -C %s", a.c_str(), d.c_str()), size);
}

void format_record_time(char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  char text[64] = "";
  if (localtime_r(&now, &local) != nullptr) {
    // The fixed 24-character asctime form: "Sat Dec 12 18:24:21 2026".
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  }
  snprintf(out, size, "%.63s", text);
}

size_t format_exit_record(const char* time_text, int code, int exited, const char* name, char* out,
                          size_t size) {
  int n = exited
              ? snprintf(out, size, "%s: %s exited normally with code(%d)\n", time_text, name, code)
              : snprintf(out, size, "%s: %s killed by signal(%d)\n", time_text, name, code);
  if (n < 0) return 0;
  // A longer record is cut to the buffer.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}
