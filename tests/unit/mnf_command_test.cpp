// Command texts of c.mnf: exact bytes for ordinary operands (doubled spaces
// included), quoting of unsafe words, refusal of unsafe conditions, cuts.
#include "modules/firewall/mnf_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/shell_word.h"

namespace {

// One builder call: the text it produced, the exact bytes it should produce, and a name reported
// on failure.
struct Case {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(MnfCommand, ExactBytes) {
  const std::vector<SetMatch> blocked_src = {{"blocked", "src"}};
  // 'dst,dst' contains a comma, which is a safe character, so it reaches the command unquoted.
  const std::vector<SetMatch> two_sets = {{"a", "src"}, {"b", "dst,dst"}};
  // Empty operands keep their separators: an empty set name leaves two spaces, and create without
  // counters ends in a space. A rule puts two spaces after the condition and after each set match,
  // so an empty condition leaves three. The condition is copied as given, so its quotes and %
  // signs pass unchanged, while any other word holding an unsafe character is wrapped in single
  // quotes, an embedded quote becoming '\''. A word made only of the characters in the "safe word"
  // case stays bare, and an empty word stays empty.
  const Case cases[] = {
      // Ordinary operands: the templates byte for byte.
      {"check", ipset_check_command("wl_v4"), "ipset list wl_v4 2> /dev/null"},
      {"check all", ipset_check_command(""), "ipset list  2> /dev/null"},
      {"create defaults", ipset_create_command("s1", "hash:ip", 1024, 65536, false),
       "ipset create s1 hash:ip hashsize 1024 maxelem 65536 "},
      {"create counters", ipset_create_command("s1", "hash:net", 4096, 100, true),
       "ipset create s1 hash:net hashsize 4096 maxelem 100 counters"},
      {"add", ipset_add_del_command("add", "s1", "10.0.0.0/8"), "ipset add s1 10.0.0.0/8"},
      {"del ip,port", ipset_add_del_command("del", "s2", "1.2.3.4,tcp:80"),
       "ipset del s2 1.2.3.4,tcp:80"},
      {"batch line", ipset_batch_line("add", "s1", "1.2.3.4"), "add s1 1.2.3.4\n"},
      {"restore", ipset_restore_command("/tmp/ipset_adddel_Ab12Z9"),
       "ipset restore -f /tmp/ipset_adddel_Ab12Z9"},
      {"flush", ipset_flush_command("s1"), "ipset flush s1"},
      {"destroy", ipset_destroy_command("s1"), "ipset destroy s1 2> /dev/null"},
      {"test", ipset_test_command("s1", "1.2.3.4"), "ipset test s1 1.2.3.4 2>&1"},
      {"list one", ipset_list_command("s1", "/tmp/ipset_list_q1w2e3"),
       "ipset list s1 > /tmp/ipset_list_q1w2e3"},
      {"list all", ipset_list_command("", "/tmp/ipset_list_q1w2e3"),
       "ipset list  > /tmp/ipset_list_q1w2e3"},
      {"chain new", chain_command("filter", "-N", "wan_in"), "iptables -t filter -N wan_in"},
      {"chain delete", chain_command("nat", "-X", "pre_x"), "iptables -t nat -X pre_x"},
      {"rule with set", rule_command("filter", "-A", "wan_in", "-p tcp", blocked_src, "DROP"),
       "iptables -t filter -A wan_in -p tcp  -m set --match-set blocked src  -j DROP"},
      {"rule without sets",
       rule_command("filter", "-I", "wan_in", "-p udp --dport 53", {}, "ACCEPT"),
       "iptables -t filter -I wan_in -p udp --dport 53  -j ACCEPT"},
      {"rule empty condition", rule_command("filter", "-D", "wan_in", "", {}, "RETURN"),
       "iptables -t filter -D wan_in   -j RETURN"},
      {"rule two sets", rule_command("mangle", "-A", "c", "", two_sets, "MARK"),
       "iptables -t mangle -A c   -m set --match-set a src  -m set --match-set b dst,dst  -j "
       "MARK"},
      {"rule quoted condition",
       rule_command("filter", "-A", "c", "-m comment --comment 'a b'", {}, "ACCEPT"),
       "iptables -t filter -A c -m comment --comment 'a b'  -j ACCEPT"},
      {"rule percent", rule_command("filter", "-A", "c", "-m string --string %s%d", {}, "DROP"),
       "iptables -t filter -A c -m string --string %s%d  -j DROP"},
      {"rule list", rule_list_command("filter", "wan_in", "/tmp/rule_list_abcdef"),
       "iptables -t filter -nvL wan_in > /tmp/rule_list_abcdef"},
      {"rule list all", rule_list_command("nat", "", "/tmp/rule_list_abcdef"),
       "iptables -t nat -nvL  > /tmp/rule_list_abcdef"},
      {"target list", target_list_command("filter", "INPUT"),
       "iptables -t filter -nvL INPUT | awk '{ print $3 }'"},

      // Unsafe words are single-quoted; the literal value reaches the tool.
      {"quoted name", ipset_flush_command("x; touch /tmp/pwned"),
       "ipset flush 'x; touch /tmp/pwned'"},
      {"quoted substitution", ipset_add_del_command("add", "$(id)", "`id`"),
       "ipset add '$(id)' '`id`'"},
      {"embedded quote", ipset_destroy_command("it's"), "ipset destroy 'it'\\''s' 2> /dev/null"},
      {"quoted type", ipset_create_command("s", "hash:ip|x", 1, 2, false),
       "ipset create s 'hash:ip|x' hashsize 1 maxelem 2 "},
      {"quoted test", ipset_test_command("s", "1.2.3.4 && id"),
       "ipset test s '1.2.3.4 && id' 2>&1"},
      {"quoted chain", chain_command("filter;", "-N", "a b"), "iptables -t 'filter;' -N 'a b'"},
      {"quoted rule words", rule_command("t", "-A", "c>x", "", {{"s$", "src;"}}, "DROP\nid"),
       "iptables -t t -A 'c>x'   -m set --match-set 's$' 'src;'  -j 'DROP\nid'"},
      {"quoted target listing", target_list_command("filter", "a|b"),
       "iptables -t filter -nvL 'a|b' | awk '{ print $3 }'"},
      {"newline word", shell_word("a\nb"), "'a\nb'"},
      {"safe word", shell_word("Az09_.,:/@%+=-"), "Az09_.,:/@%+=-"},
      {"empty word", shell_word(""), ""},
  };
  // Each mismatch is reported with its case name, and the loop goes on to the remaining cases.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(MnfCommand, ConditionSafety) {
  // condition_is_safe judges the whole condition string: ;, &&, |, $(, backquotes, redirections, a
  // newline and an unclosed quote are refused, and a ';' is refused even inside single quotes. By
  // contrast #, *, ?, [ and a tilde at the start of a word are refused only when bare; quoted or
  // after a backslash they are plain text.
  const struct {
    const char* condition;
    bool safe;
  } cases[] = {
      {"", true},
      {"-p tcp --dport 80", true},
      {"-m comment --comment 'two words'", true},
      {"-m comment --comment \"say \\\"hi\\\"\"", true},
      {"-m string --string 'it'\\''s' --algo bm", true},
      {"-s 10.0.0.0/8 ! -d 10.1.0.0/16", true},
      {"-p tcp; reboot", false},
      {"-p tcp && id", false},
      {"-p tcp | id", false},
      {"$(id)", false},
      {"`id`", false},
      {"-p tcp > /tmp/x", false},
      {"-p tcp < /tmp/x", false},
      {"-p tcp\nid", false},
      {"-m comment --comment 'a;b'", false},
      // An open quote would swallow the quoting of the words after it.
      {"-m comment --comment '", false},
      {"-m comment --comment \"", false},
      {"-m comment --comment \"'\"", true},
      {"-p tcp \\'", true},
      // A comment would drop the rest of the rule; patterns and a leading
      // tilde would be expanded by the shell. Quoted or escaped they are text.
      {"-p tcp -j ACCEPT #", false},
      {"-p tcp #x", false},
      {"-m comment --comment a#b", false},
      {"-m comment --comment *", false},
      {"-m comment --comment a?", false},
      {"-m comment --comment [ab]", false},
      {"-m comment --comment ~root", false},
      {"~", false},
      {"-m comment --comment\t~root", false},
      {"-m comment --comment '#x'", true},
      {"-m comment --comment '*'", true},
      {"-m comment --comment 'a?'", true},
      {"-m comment --comment '[ab]'", true},
      {"-m comment --comment '~root'", true},
      {"-m comment --comment \"#*?[~\"", true},
      {"-m comment --comment \\#\\*\\?\\[\\~", true},
      {"-m comment --comment a~b", true},
      {"-m comment --comment ''~root", true},
  };
  // A tilde counts only at the start of a word: "a~b" and "''~root" pass, while a tab before
  // "~root" starts a word just as a space does. A quote inside the other kind of quote, or after a
  // backslash, opens nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(condition_is_safe(c.condition), c.safe) << c.condition;
  }
}

TEST(MnfCommand, LongCommandsAreCut) {
  const std::string long_condition = "-m comment --comment " + std::string(1200, 'x');
  // The long condition passes the limit, so the result is just the first kCommandSize - 1 bytes of
  // the text, and the set match and target never appear.
  std::string rule = rule_command("filter", "-A", "c", long_condition, {{"s", "src"}}, "DROP");
  EXPECT_EQ(rule.size(), kCommandSize - 1);
  EXPECT_EQ(rule, ("iptables -t filter -A c " + long_condition).substr(0, kCommandSize - 1));

  std::string test = ipset_test_command(std::string(600, 'n'), "1.2.3.4");
  // ipset test and the target listing are cut at kPipeCommandSize, while flush and rule commands
  // are cut at kCommandSize.
  EXPECT_EQ(test.size(), kPipeCommandSize - 1);
  EXPECT_EQ(target_list_command("filter", std::string(600, 'c')).size(), kPipeCommandSize - 1);
  EXPECT_EQ(ipset_flush_command(std::string(2000, 'n')).size(), kCommandSize - 1);

  // A batch line keeps its newline however long the entry is.
  std::string line = ipset_batch_line("add", "s", std::string(700, 'e'));
  // The 700-byte entry is shortened so the newline still takes the last of the kPipeLineSize - 1
  // bytes.
  EXPECT_EQ(line.size(), kPipeLineSize - 1);
  EXPECT_EQ(line.back(), '\n');
}

TEST(MnfCommand, SetNamePrefix) {
  EXPECT_TRUE(set_name_has_prefix("vireo_a", "vireo_"));
  // A name equal to the prefix counts; an empty prefix matches every name, and the prefix must sit
  // at the very start.
  EXPECT_TRUE(set_name_has_prefix("vireo_", "vireo_"));
  EXPECT_TRUE(set_name_has_prefix("anything", ""));
  EXPECT_FALSE(set_name_has_prefix("vir", "vireo_"));
  EXPECT_FALSE(set_name_has_prefix("other_vireo_", "vireo_"));
}

}  // namespace
