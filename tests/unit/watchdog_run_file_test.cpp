// The run file's bound: what a trim keeps, and records written through a
// real descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/unit/test_support.h"
#include "watchdog/run_file.h"

namespace {

// Makes numbered lines: lines(5, 2) is "r5\nr6\n".
std::string lines(int first, int count, char letter = 'r') {
  std::string text;
  for (int i = first; i < first + count; ++i) text += letter + std::to_string(i) + "\n";
  return text;
}

// The trim keeps the first line and the newer half of the records, then drops older ones until
// content plus incoming fits the limit. In the 27 case, the 15-character head plus r5..r9 (15)
// plus 3 incoming is 33. r6..r9 gives 30, and r7..r9 gives exactly 27, which fits.
TEST(WatchdogRunFile, TrimKeepsFirstLineAndNewestHalf) {
  const std::string head = "/opt/vireo/bin\n";
  struct Case {
    const char* name;
    std::string content;
    size_t incoming, limit;
    std::string expected;
  } cases[] = {
      {"ten records: the newest five", head + lines(0, 10), 3, 100, head + lines(5, 5)},
      {"odd count: the smaller half", head + lines(0, 9), 3, 100, head + lines(5, 4)},
      {"half is still too much: older ones go too", head + lines(0, 10), 3, 27, head + lines(7, 3)},
      {"no room at all: only the first line", head + lines(0, 4), 40, 40, head},
      {"no records", head, 3, 10, head},
      {"a last record without its newline", head + "a\nb\nc\nd", 2, 20, head + "c\nd"},
      {"no newline at all: the whole text is the first line", "/dir", 3, 4, "/dir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_run_file(c.content, c.incoming, c.limit), c.expected) << c.name;
  }
}

// The file starts with the 15-byte directory line, as the supervisor's run file does.
class WatchdogRunFileFd : public TempDirTest {
 protected:
  WatchdogRunFileFd() : TempDirTest("vireo-runfile-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = path("dpi-watchdog.run");
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(write(fd_, "/opt/vireo/bin\n", 15), 15);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    TempDirTest::TearDown();
  }
  std::string content() const { return read_file(path_); }
  int fd_ = -1;
  std::string path_;
};

// One hundred records against a 200-byte bound. After each write the file must fit the bound, keep
// its first line and end with the whole new record.
TEST_F(WatchdogRunFileFd, StaysWithinTheBound) {
  const size_t limit = 200;
  for (int i = 0; i < 100; ++i) {
    std::string record = "record " + std::to_string(i) + "\n";
    ASSERT_EQ(write_record(fd_, record.data(), record.size(), limit), 0);
    std::string now = content();
    ASSERT_LE(now.size(), limit) << "after record " << i;
    ASSERT_EQ(now.compare(0, 15, "/opt/vireo/bin\n"), 0) << "after record " << i;
    // The newest record is always last, whole.
    ASSERT_EQ(now.compare(now.size() - record.size(), record.size(), record), 0) << i;
  }
  // Records stay in order with none missing among those kept.
  std::istringstream kept(content().substr(15));
  std::string line;
  int expected = -1;
  while (std::getline(kept, line)) {
    // Skips the 7 characters of "record ".
    int number = std::stoi(line.substr(7));
    // The oldest kept record may start at any number, since older ones were trimmed; after it
    // there must be no gaps.
    if (expected >= 0) {
      EXPECT_EQ(number, expected);
    }
    expected = number + 1;
  }
  EXPECT_EQ(expected, 100);
  // Writing through descriptor 0, standard input, is expected to fail with -1.
  EXPECT_EQ(write_record(0, "x\n", 2, limit), -1);
}

}  // namespace
