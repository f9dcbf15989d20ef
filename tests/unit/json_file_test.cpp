// Whole-file JSON reading and member access, as one table.
#include "common/json_file.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/unit/test_support.h"

namespace {

using JsonFile = TempDirTest;

// Each case rewrites one file, reads it and queries one key through all three accessors, so a
// failed parse also checks that the accessors take a null tree and return 0, false and null.
TEST_F(JsonFile, ReadAndMemberAccess) {
  const std::string path = this->path("f.json");

  // The cases set the accessor rules: keys match regardless of case ("LUADATA" is found as
  // "luadata"), numbers truncate toward zero (-2.7 gives -2) and clamp to the int range, true
  // counts as 1 and other non-numbers as 0, only string values come back as text, and only the top
  // object's own members are searched.
  struct Case {
    const char* content;  // nullptr: no file at all
    bool parses;
    const char* key;
    int as_int;
    bool is_true;
    const char* as_string;  // nullptr: none
  };
  const Case cases[] = {
      {nullptr, false, "a", 0, false, nullptr},
      {"", false, "a", 0, false, nullptr},
      {"[", false, "a", 0, false, nullptr},
      {"{\"a\":1} any text after it", true, "a", 1, false, nullptr},
      {"{\"luadata\":true}", true, "luadata", 1, true, nullptr},
      {"{\"luadata\":\"1\"}", true, "luadata", 0, false, "1"},
      {"{\"LUADATA\":1}", true, "luadata", 1, false, nullptr},
      {"{\"excheck\":1}", true, "excheck", 1, false, nullptr},
      {"{\"n\":-2.7}", true, "n", -2, false, nullptr},
      {"{\"n\":2.7}", true, "N", 2, false, nullptr},
      {"{\"n\":1e300}", true, "n", INT_MAX, false, nullptr},
      {"{\"n\":-1e300}", true, "n", INT_MIN, false, nullptr},
      {"{\"n\":false}", true, "n", 0, false, nullptr},
      {"{\"n\":null}", true, "n", 0, false, nullptr},
      {"{\"n\":[1]}", true, "n", 0, false, nullptr},
      {"{\"n\":{\"n\":1}}", true, "n", 0, false, nullptr},
      {"{\"other\":true}", true, "n", 0, false, nullptr},
      {"[{\"n\":1}]", true, "n", 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing file)");
    // Removing first leaves no file from the previous case, which the missing-file case needs.
    std::filesystem::remove(path);
    if (c.content) write_file(path, c.content);
    CjsonPtr tree(read_json_file(path.c_str()));
    EXPECT_EQ(c.parses, tree != nullptr);
    EXPECT_EQ(c.as_int, json_get_int(tree.get(), c.key));
    EXPECT_EQ(c.is_true, json_is_true(tree.get(), c.key));
    const char* text = json_get_string(tree.get(), c.key);
    if (c.as_string) {
      EXPECT_STREQ(c.as_string, text);
    } else {
      EXPECT_EQ(nullptr, text);
    }
  }
  // A directory is not a JSON file either.
  EXPECT_EQ(nullptr, read_json_file(dir_.c_str()));
}

}  // namespace
