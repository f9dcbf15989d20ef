// The supervisor's run file: records appended after its first line (the
// working directory), kept within a size bound so that a program that keeps
// failing cannot fill the RAM-backed /tmp over the months a device runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What stays of content when a record of incoming bytes would take it past
// limit: the first line, then the newest half of the records (fewer when
// even those would not leave room for the new one).
[[nodiscard]] std::string trim_run_file(std::string_view content, size_t incoming, size_t limit);

// Appends one record at fd's position with one write, trimming the file in
// place first when it would grow past limit (the file stays the same, so the
// lock on it holds). Serialised between the supervisor's two threads.
// 0, or -1 when fd is not greater than 0.
int write_record(int fd, const char* bytes, size_t length, size_t limit);

// "<time>: <name> exited normally with code(<code>)\n" or "... killed by
// signal(<code>)\n".
int write_exit_record(int code, int exited, const char* name, int run_fd, size_t limit);

// "<time>: <text>\n" for the supervisor's own notes (cut to 1023 bytes).
int write_note(int run_fd, size_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
