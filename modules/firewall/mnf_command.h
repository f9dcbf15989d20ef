// Command texts of the firewall module (c.mnf): pure functions that turn
// operands into the exact `ipset` / `iptables` lines the shell runs. Every
// operand that becomes one shell word goes through `shell_word`; the free-form
// rule condition is checked by `condition_is_safe` before it is used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Commands run through the shell runner are cut at 1023 characters; commands
// read back through a pipe at 511; lines read from a pipe at 511 per read.
constexpr size_t kCommandSize = 1024;
constexpr size_t kPipeCommandSize = 512;
constexpr size_t kPipeLineSize = 512;

// Lists every set name, one per line.
constexpr const char* kIpsetNamesCommand = "ipset list | grep \"Name:\" | awk '{ print $2 }'";

// False when the condition could end the command or start a substitution
// (; & | $ ` < > or a newline), leaves a quote open (which would turn the
// quoting of the words that follow it inside out), or has outside quotes a
// # (a comment would drop the rest of the rule), * ? [ (patterns the shell
// expands) or a ~ that begins a word. Quoted or escaped, # * ? [ ~ are text.
bool condition_is_safe(const std::string& condition);

// ---- IP sets --------------------------------------------------------------

std::string ipset_check_command(const std::string& name);
std::string ipset_create_command(const std::string& setname, const std::string& settype,
                                 int hashsize, int maxelem, bool counters);
// `op` is "add" or "del".
std::string ipset_add_del_command(const char* op, const std::string& setname,
                                  const std::string& entry);
// One line of an `ipset restore` batch (not shell text, so nothing is
// quoted); always ends in a newline, at most 511 characters with it.
std::string ipset_batch_line(const char* op, const std::string& setname, const std::string& entry);
std::string ipset_restore_command(const std::string& path);
std::string ipset_flush_command(const std::string& name);
std::string ipset_destroy_command(const std::string& name);
std::string ipset_test_command(const std::string& name, const std::string& entry);
std::string ipset_list_command(const std::string& name, const std::string& path);

// True when `name` begins with `prefix` (the empty prefix matches all).
bool set_name_has_prefix(const std::string& name, const std::string& prefix);

// ---- Chains and rules -----------------------------------------------------

struct SetMatch {
  std::string setname;
  std::string direction;
};

// `flag` is one of -N -F -X (chains) or -A -I -D (rules); it is a constant
// of the module and is not quoted.
std::string chain_command(const std::string& table, const char* flag, const std::string& chain);
// The condition is inserted verbatim: check it with condition_is_safe first.
std::string rule_command(const std::string& table, const char* flag, const std::string& chain,
                         const std::string& condition, const std::vector<SetMatch>& matches,
                         const std::string& target);
std::string rule_list_command(const std::string& table, const std::string& chain,
                              const std::string& path);
std::string target_list_command(const std::string& table, const std::string& chain);
