// Process search over /proc by program name and, optionally, argument text
// (c.sys pidof). Lua-free.
#pragma once

#include <sys/types.h>

// The first process in /proc directory order whose program basename equals
// `name` and, when `args` is given, whose arguments (joined by single spaces,
// one trailing space) contain `args`; -1 when none or on failure. Only the
// first 499 bytes of a command line take part.
pid_t find_pid_by_name(const char* name, const char* args);
