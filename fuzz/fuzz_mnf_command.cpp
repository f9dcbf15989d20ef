// Firewall command building and quoting. Operands split at NUL bytes: table,
// chain, condition, set name, direction, target, entry, path. A small POSIX
// shell lexer is the oracle: every quoted operand must read back as exactly
// its own word, and no operand or accepted condition may put an unquoted
// ; & | < > ` $ or newline (another command, a redirection or a
// substitution), # (a comment), * ? [ (patterns) or a ~ that begins a word
// into the line.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/shell_word.h"
#include "fuzz/fuzz_util.h"
#include "modules/firewall/mnf_command.h"

namespace {

struct Lexed {
  std::vector<std::string> words;
  bool unquoted_meta = false;
  std::string metas;  // the unquoted metacharacters, in order
  bool open_quote = false;
};

bool is_meta(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '`' || c == '$' ||
         c == '\n' || c == '#' || c == '*' || c == '?' || c == '[';
}

Lexed lex(const std::string& text) {
  Lexed out;
  std::string word;
  bool in_word = false;
  char quote = '\0';
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = '\0';
      } else {
        word += c;
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = '\0';
      } else if (c == '$' || c == '`') {
        out.unquoted_meta = true;  // expands inside double quotes
        out.metas += c;
        word += c;
      } else if (c == '\\' && i + 1 < text.size() &&
                 (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' ||
                  text[i + 1] == '`')) {
        word += text[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 < text.size()) word += text[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      if (is_meta(c) || (c == '~' && !in_word)) {
        out.unquoted_meta = true;
        out.metas += c;
      }
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.words.push_back(word);
  out.open_quote = quote != '\0';
  return out;
}

void check_word(const std::string& value) {
  std::string quoted = shell_word(value);
  Lexed lexed = lex(quoted);
  if (lexed.unquoted_meta || lexed.open_quote) abort();
  if (value.empty()) return;  // the empty text passes unchanged
  if (lexed.words.size() != 1 || lexed.words[0] != value) abort();
}

// A command built only from quoted operands and the module's templates has
// exactly the templates' unquoted metacharacters (when it was not cut).
void check_command(const std::string& command, const std::string& template_metas) {
  if (command.size() >= kCommandSize) abort();
  if (command.size() >= kPipeCommandSize - 1) return;
  Lexed lexed = lex(command);
  if (lexed.open_quote || lexed.metas != template_metas) {
    fprintf(stderr, "unquoted metacharacter in: %s\n", command.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = fuzz_split(data, size, 8);
  p.resize(8);
  const std::string& table = p[0];
  const std::string& chain = p[1];
  const std::string& condition = p[2];
  const std::string& setname = p[3];
  const std::string& direction = p[4];
  const std::string& target = p[5];
  const std::string& entry = p[6];
  const std::string& path = p[7];

  for (const std::string& word : p) check_word(word);

  check_command(ipset_check_command(setname), ">");
  check_command(ipset_create_command(setname, entry, 1024, 65536, size % 2 == 0), "");
  check_command(ipset_add_del_command("add", setname, entry), "");
  check_command(ipset_restore_command(path), "");
  check_command(ipset_flush_command(setname), "");
  check_command(ipset_destroy_command(setname), ">");
  check_command(ipset_test_command(setname, entry), ">&");
  check_command(ipset_list_command(setname, path), ">");
  check_command(chain_command(table, "-N", chain), "");
  check_command(rule_list_command(table, chain, path), ">");
  check_command(target_list_command(table, chain), "|");

  std::string line = ipset_batch_line("add", setname, entry);
  if (line.size() > kPipeLineSize - 1 || line.back() != '\n') abort();

  (void)set_name_has_prefix(setname, chain);

  if (condition_is_safe(condition)) {
    Lexed lexed = lex(condition);
    if (lexed.unquoted_meta || lexed.open_quote) abort();
    std::vector<SetMatch> matches{{setname, direction}, {entry, direction}};
    check_command(rule_command(table, "-A", chain, condition, matches, target), "");
  }
  return 0;
}
