// Command texts of the firewall module. The templates keep the tools' exact
// spacing (several meet with doubled spaces); operands are made safe here so
// that the runner only ever sees finished text.
#include "modules/firewall/mnf_command.h"

#include "common/shell_word.h"

namespace {

// The fixed buffers keep what fits and drop the rest (size - 1 characters).
std::string cut(std::string text, size_t size) {
  if (text.size() > size - 1) text.resize(size - 1);
  return text;
}

}  // namespace

bool condition_is_safe(const std::string& condition) {
  if (condition.find_first_of(";&|$`<>\n") != std::string::npos) return false;
  // Follow the shell's quoting: the condition must end outside any quote,
  // and outside quotes nothing may start a comment (the rest of the rule
  // would be dropped) or be expanded (patterns, a tilde that begins a word).
  char quote = '\0';
  bool word_start = true;  // the template puts a space before the condition
  for (size_t i = 0; i < condition.size(); ++i) {
    char c = condition[i];
    bool blank = false;
    if (quote == '\'') {
      if (c == '\'') quote = '\0';
    } else if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = '\0';
      }
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' || c == '*' || c == '?' || c == '[' || (c == '~' && word_start)) {
      return false;
    } else {
      blank = c == ' ' || c == '\t';
    }
    word_start = blank;
  }
  return quote == '\0';
}

// ---- IP sets --------------------------------------------------------------

std::string ipset_check_command(const std::string& name) {
  return cut("ipset list " + shell_word(name) + " 2> /dev/null", kPipeCommandSize);
}

std::string ipset_create_command(const std::string& setname, const std::string& settype,
                                 int hashsize, int maxelem, bool counters) {
  // Without counters the line ends in a space, as the template has it.
  return cut("ipset create " + shell_word(setname) + " " + shell_word(settype) + " hashsize " +
                 std::to_string(hashsize) + " maxelem " + std::to_string(maxelem) + " " +
                 (counters ? "counters" : ""),
             kCommandSize);
}

std::string ipset_add_del_command(const char* op, const std::string& setname,
                                  const std::string& entry) {
  return cut(std::string("ipset ") + op + " " + shell_word(setname) + " " + shell_word(entry),
             kCommandSize);
}

std::string ipset_batch_line(const char* op, const std::string& setname, const std::string& entry) {
  // Cut before the newline so that one over-long entry never runs into the
  // next line of the batch.
  return cut(std::string(op) + " " + setname + " " + entry, kPipeLineSize - 1) + "\n";
}

std::string ipset_restore_command(const std::string& path) {
  return cut("ipset restore -f " + shell_word(path), kCommandSize);
}

std::string ipset_flush_command(const std::string& name) {
  return cut("ipset flush " + shell_word(name), kCommandSize);
}

std::string ipset_destroy_command(const std::string& name) {
  return cut("ipset destroy " + shell_word(name) + " 2> /dev/null", kCommandSize);
}

std::string ipset_test_command(const std::string& name, const std::string& entry) {
  return cut("ipset test " + shell_word(name) + " " + shell_word(entry) + " 2>&1",
             kPipeCommandSize);
}

std::string ipset_list_command(const std::string& name, const std::string& path) {
  return cut("ipset list " + shell_word(name) + " > " + shell_word(path), kCommandSize);
}

bool set_name_has_prefix(const std::string& name, const std::string& prefix) {
  return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// ---- Chains and rules -----------------------------------------------------

std::string chain_command(const std::string& table, const char* flag, const std::string& chain) {
  return cut("iptables -t " + shell_word(table) + " " + flag + " " + shell_word(chain),
             kCommandSize);
}

std::string rule_command(const std::string& table, const char* flag, const std::string& chain,
                         const std::string& condition, const std::vector<SetMatch>& matches,
                         const std::string& target) {
  // Head, set matches and tail each carry their own surrounding spaces.
  std::string command = "iptables -t " + shell_word(table) + " " + flag + " " + shell_word(chain) +
                        " " + condition + " ";
  for (const SetMatch& m : matches) {
    command += " -m set --match-set " + shell_word(m.setname) + " " + shell_word(m.direction) + " ";
  }
  command += " -j " + shell_word(target);
  return cut(std::move(command), kCommandSize);
}

std::string rule_list_command(const std::string& table, const std::string& chain,
                              const std::string& path) {
  return cut(
      "iptables -t " + shell_word(table) + " -nvL " + shell_word(chain) + " > " + shell_word(path),
      kCommandSize);
}

std::string target_list_command(const std::string& table, const std::string& chain) {
  return cut(
      "iptables -t " + shell_word(table) + " -nvL " + shell_word(chain) + " | awk '{ print $3 }'",
      kPipeCommandSize);
}
