// Run-file records and their bound (see run_file.h).
#include "watchdog/run_file.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "watchdog/policy.h"
#include "watchdog/supervisor.h"

namespace {

// The main thread and check_alive both write records; a trim is a
// read-modify-write of the whole file, so the two must not interleave.
// A plain mutex: nothing to tear down at exit while check_alive runs.
pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;

ssize_t pread_all(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, buffer + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Rewrites the file's first `end` bytes as trim_run_file says and leaves the
// position at the new end. A failure leaves the file as it is: a record
// more is better than losing them all.
void trim_in_place(int fd, off_t end, size_t incoming, size_t limit) {
  std::string content(static_cast<size_t>(end), '\0');
  ssize_t got = pread_all(fd, content.data(), content.size());
  if (got < 0) return;
  content.resize(static_cast<size_t>(got));
  std::string kept = trim_run_file(content, incoming, limit);
  if (pwrite(fd, kept.data(), kept.size(), 0) != static_cast<ssize_t>(kept.size())) return;
  if (ftruncate(fd, static_cast<off_t>(kept.size())) != 0) return;
  lseek(fd, static_cast<off_t>(kept.size()), SEEK_SET);
}

}  // namespace

std::string trim_run_file(std::string_view content, size_t incoming, size_t limit) {
  size_t first_end = content.find('\n');
  size_t head = first_end == std::string_view::npos ? content.size() : first_end + 1;
  // Where each record starts; the last one may lack its newline.
  std::vector<size_t> starts;
  for (size_t at = head; at < content.size();) {
    starts.push_back(at);
    size_t end = content.find('\n', at);
    at = end == std::string_view::npos ? content.size() : end + 1;
  }
  size_t first_kept = starts.size() - starts.size() / 2;
  while (first_kept < starts.size() &&
         head + (content.size() - starts[first_kept]) + incoming > limit) {
    ++first_kept;
  }
  std::string kept(content.substr(0, head));
  if (first_kept < starts.size()) kept.append(content.substr(starts[first_kept]));
  return kept;
}

int write_record(int fd, const char* bytes, size_t length, size_t limit) {
  if (fd <= 0) return -1;
  pthread_mutex_lock(&record_lock);
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= 0 && static_cast<size_t>(end) + length > limit) trim_in_place(fd, end, length, limit);
  if (write(fd, bytes, length) < 0) {
  }  // one write per record; nothing to do on failure
  pthread_mutex_unlock(&record_lock);
  return 0;
}

int write_exit_record(int code, int exited, const char* name, int run_fd, size_t limit) {
  char when[64];
  format_record_time(when, sizeof when);
  char record[kArgSlotSize];
  size_t length = format_exit_record(when, code, exited, name, record, sizeof record);
  return write_record(run_fd, record, length, limit);
}

int write_note(int run_fd, size_t limit, const char* format, ...) {
  char when[64];
  format_record_time(when, sizeof when);
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return -1;
  char record[sizeof when + sizeof text + 4];
  // A longer note is cut; the record still ends with its newline.
  int length = snprintf(record, sizeof record, "%s: %s\n", when, text);
  return write_record(run_fd, record, static_cast<size_t>(length), limit);
}
