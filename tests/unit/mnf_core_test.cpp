// c.mnf operations that need no firewall tool: the shell runner's success
// rule and log lines, and the refusals that must run nothing. Real ipset and
// iptables runs live in tests/e2e/test_mnf.py (private network namespace).
#include "modules/firewall/mnf_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "tests/unit/test_support.h"

namespace {

class MnfCore : public TempDirTest {
 protected:
  MnfCore() : TempDirTest("mnf_core_test_") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // The unsafe conditions try to create this file, so finding it would show that a shell ran.
    marker_ = path("pwned");
    log_to_file("info");
  }
  bool marker_exists() const { return access(marker_.c_str(), F_OK) == 0; }

  std::string marker_;
};

TEST_F(MnfCore, SystemSuccessRuleAndLogLines) {
  const struct {
    const char* command;
    int result;
    const char* line;
  } cases[] = {
      {"true", 0, "[info][SYSTEM]: true\n"},
      {"exit 3", -1, "[error][SYSTEM]: exit 3\n"},
      {"kill -9 $$", -1, "[error][SYSTEM]: kill -9 $$\n"},  // the shell dies by a signal
      {"printf '%s%d' >/dev/null", 0, "[info][SYSTEM]: printf '%s%d' >/dev/null\n"},
  };
  // mnf_system returns 0 only when the shell exits with 0; a nonzero exit or death by a signal
  // gives -1. The command is logged verbatim under SYSTEM, at info on success and error on
  // failure, so % signs in it are not expanded.
  for (const auto& c : cases) {
    EXPECT_EQ(mnf_system(c.command), c.result) << c.command;
    EXPECT_NE(log_text().find(c.line), std::string::npos) << c.command << "\n" << log_text();
  }
}

TEST_F(MnfCore, UnsafeConditionIsRefusedWithoutRunning) {
  const std::string conditions[] = {
      "-p tcp; touch " + marker_,        "-p tcp && touch " + marker_,
      "-p tcp $(touch " + marker_ + ")", "-p tcp `touch " + marker_ + "`",
      "-p tcp\ntouch " + marker_,        "-m comment --comment '",
  };
  for (const std::string& condition : conditions) {
    // The condition is pasted into the JSON text unescaped; none of these contains a double quote
    // or backslash that would break the string.
    std::string json =
        "{\"table_name\":\"filter\",\"chain_name\":\"vireo_no_such_chain\","
        "\"condition\":\"" +
        condition + "\",\"target\":\"DROP\"}";
    // JSON cannot hold a raw newline; write it escaped.
    for (size_t at = json.find('\n'); at != std::string::npos; at = json.find('\n', at))
      json.replace(at, 1, "\\n");
    EXPECT_EQ(-1, mnf_rule_handle("-A", json.c_str())) << condition;
  }
  std::string log = log_text();
  EXPECT_FALSE(marker_exists());
  // No SYSTEM line at all means no command reached the shell runner.
  EXPECT_EQ(log.find("[SYSTEM]"), std::string::npos) << log;
  // The refusal is logged with the condition in parentheses; only the first condition's line is
  // checked.
  EXPECT_NE(log.find("[error][_rule_handle]: unsafe condition(-p tcp; touch " + marker_ + ")"),
            std::string::npos)
      << log;
}

TEST_F(MnfCore, MalformedArgumentsRunNothing) {
  // Each call fails before running anything: broken JSON, a rule without condition, missing
  // members, a set name under "name" instead of "setname", and a set name whose JSON escape
  // becomes a real newline.
  EXPECT_EQ(-1, mnf_rule_handle("-A", "{\"table_name\":"));
  EXPECT_EQ(-1, mnf_rule_handle("-A",
                                "{\"table_name\":\"filter\",\"chain_name\":\"c\","
                                "\"target\":\"DROP\"}"));
  EXPECT_EQ(-1, mnf_ipset_create("{\"setname\":\"s\"}"));
  EXPECT_EQ(-1, mnf_ipset_add_del("add", "{\"name\":\"s\"}", "1.2.3.4"));
  EXPECT_EQ(-1, mnf_ipset_add_del_list("add", "{\"setname\":\"s\"}", "[1,"));
  EXPECT_EQ(-1, mnf_ipset_add_del_list("add", "{\"setname\":\"s\\nflush\"}", "[]"));
  EXPECT_EQ(-1, mnf_ipset_destroy_by_prefix("not json"));
  std::string log = log_text();
  EXPECT_EQ(log.find("[SYSTEM]"), std::string::npos) << log;
  // Each call leaves its own error line, naming its function and echoing the bad input.
  for (const char* line : {
           "[error][_rule_handle]: parse json({\"table_name\":) failed\n",
           "[error][_rule_handle]: lack of elements\n",
           "[error][ipset_create]: lack of elements\n",
           "[error][_ipset_add_del]: lack of setname\n",
           "[error][_ipset_add_del_list]: parse json([1,) failed\n",
           "[error][_ipset_add_del_list]: unsafe setname(s\nflush)\n",
           "[error][ipset_destroy_by_prefix]: parse json(not json) failed\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
