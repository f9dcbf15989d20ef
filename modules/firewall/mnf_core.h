// Operations of the firewall module (c.mnf) without Lua: each one parses its
// JSON operands, builds its command with mnf_command.h and runs it through
// the shell, reads a pipe or a temporary listing file. Temporary files are
// removed on every path. All take C texts and return plain results: the
// operations 0 or -1 (logged where they fail), the checks true or false.
#pragma once

#include <cstddef>

// SYSTEM: runs one finished command through /bin/sh and waits. 0 when the
// shell started and exited normally with status 0 (logged at info under
// "SYSTEM"), else -1 (logged at error). The text is logged as it is.
[[nodiscard]] int mnf_system(const char* command);

// ---- IP sets --------------------------------------------------------------

bool mnf_ipset_check(const char* name);
[[nodiscard]] int mnf_ipset_create(const char* json);
// `op` is "add" or "del"; `json` holds "setname".
[[nodiscard]] int mnf_ipset_add_del(const char* op, const char* json, const char* entry);
// `list` is a JSON array of entries, applied as one `ipset restore` batch.
[[nodiscard]] int mnf_ipset_add_del_list(const char* op, const char* json, const char* list);
[[nodiscard]] int mnf_ipset_flush(const char* name);
[[nodiscard]] int mnf_ipset_destroy(const char* name);
[[nodiscard]] int mnf_ipset_destroy_by_prefix(const char* prefixes);
bool mnf_ipset_test(const char* name, const char* entry);
// The listing in a malloc'd, terminated buffer of *length bytes (the caller
// frees it; "" for an empty listing), or null on failure.
char* mnf_ipset_list(const char* name, size_t* length);

// ---- Chains and rules -----------------------------------------------------

// `flag`: "-N", "-F" or "-X".
[[nodiscard]] int mnf_chain_handle(const char* flag, const char* table, const char* chain);
// `flag`: "-A", "-I" or "-D"; `json` is the rule description.
[[nodiscard]] int mnf_rule_handle(const char* flag, const char* json);
// As mnf_ipset_list; `chain` "" lists every chain of the table.
char* mnf_rule_list(const char* table, const char* chain, size_t* length);
bool mnf_target_test(const char* table, const char* chain, const char* target);
