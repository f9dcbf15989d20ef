// Log core: filtering, line format, output switching, truncation, and
// settings changed while other threads log.
#include "common/log.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/test_support.h"

namespace {

// Taken during static initialisation, before any test changes the level.
const int g_initial_level = log_level();

// The message of a line "[YYYY-MM-DD hh:mm:ss][level][tag]: message" (with
// or without its newline), or "(no match)" when the line has another shape.
std::string message_of(const std::string& line, const std::string& level, const std::string& tag) {
  // The timestamp is checked by shape rather than value: each 'd' must be a digit and every other
  // position the exact template character, so any clock time passes.
  const std::string shape = "[dddd-dd-dd dd:dd:dd]";
  // The template is 21 characters long; a shorter line cannot hold it, and returning here keeps
  // every line[i] below in range.
  if (line.size() < shape.size()) return "(no match)";
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok =
        shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return "(no match)";
  }
  const std::string head = "[" + level + "][" + tag + "]: ";
  // The comparison starts at position 21, which the size check proved valid, and a line too short
  // for the whole head compares unequal rather than throwing.
  if (line.compare(shape.size(), head.size(), head) != 0) return "(no match)";
  // The rest of the line is returned as is, so a trailing newline stays: "[...][error][t]: x\n"
  // gives "x\n", which is why LineFormat expects one.
  return line.substr(shape.size() + head.size());
}

// getline drops each '\n' and still yields a last line that has none; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Log : public TempDirTest {
 protected:
  Log() : TempDirTest("vireo-log-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // Every test starts at level fatal with no file, so a level or output file set by an earlier
    // test cannot reach it.
    set_log_level("fatal", nullptr);
  }
};

TEST_F(Log, StartsAtFatalAndFiltersByLevel) {
  // g_initial_level was read before any SetUp ran, so this checks the starting level and not the
  // reset above.
  EXPECT_EQ(kLogFatal, g_initial_level);
  testing::internal::CaptureStdout();
  LOG_ERROR("t", "hidden");
  LOG_FATAL("t", "shown");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, lines_of(out).size()) << out;
  EXPECT_NE(std::string::npos, out.find("[fatal][t]: shown\n"));

  set_log_level("debug", nullptr);
  testing::internal::CaptureStdout();
  // Six calls, fatal through trace; the expected texts "level 0" to "level 4" show the levels are
  // numbered from 0 upwards, so trace (5) is the one filtered at debug.
  for (int level = kLogFatal; level <= kLogTrace; ++level) log_write(level, "t", "level %d", level);
  std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  ASSERT_EQ(5u, lines.size());
  const char* names[] = {"fatal", "error", "warn", "info", "debug"};
  for (int level = 0; level < 5; ++level) {
    EXPECT_EQ("level " + std::to_string(level), message_of(lines[level], names[level], "t"));
  }
}

TEST_F(Log, LineFormat) {
  char line[kLogLineSize];
  int n =
      format_log_line(kLogError, line, sizeof line, "health_check", "lua engine block errcnt 1");
  EXPECT_EQ(static_cast<int>(strlen(line)), n);
  EXPECT_EQ("lua engine block errcnt 1\n", message_of(line, "error", "health_check"));
  EXPECT_STREQ("trace", log_level_name(kLogTrace));
  // 6 lies past trace and yields an empty name, not a null pointer.
  EXPECT_STREQ("", log_level_name(6));
  EXPECT_STREQ("4294967295", u32_to_text(4294967295u));
}

TEST_F(Log, FileSwitchingAndSettingsReadBack) {
  const std::string file = dir_ + "/a.log";
  set_log_level("info", nullptr);
  // An unknown level still switches the output to the file.
  set_log_level("verbose", file.c_str());
  char level[16] = "";
  char path[256] = "";
  get_log_level(level, sizeof level, path, sizeof path);
  // The unknown name left the level at info, yet the file path was still taken.
  EXPECT_STREQ("info", level);
  EXPECT_EQ(file, path);

  testing::internal::CaptureStdout();
  LOG_INFO("t", "to file %d", 1);
  LOG_INFO("t", "to file %d", 2);
  LOG_DEBUG("t", "filtered");
  set_log_level("warn", nullptr);
  LOG_INFO("t", "filtered");
  LOG_WARN("t", "to stdout");
  std::string out = testing::internal::GetCapturedStdout();

  // Of the five calls only the two info lines reach the file: debug was filtered, and after
  // set_log_level("warn", nullptr) output is back on standard output at warn.
  std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("[info][t]: to file 2"));
  EXPECT_EQ(1u, lines_of(out).size());
  EXPECT_NE(std::string::npos, out.find("[warn][t]: to stdout\n"));

  // No file set: the file buffer is left as it was.
  strcpy(path, "unchanged");
  get_log_level(level, sizeof level, path, sizeof path);
  EXPECT_STREQ("warn", level);
  EXPECT_STREQ("unchanged", path);
}

TEST_F(Log, UnopenableFileDropsTheLineAndTriesAgain) {
  const std::string file = dir_ + "/later/x.log";
  set_log_level("error", file.c_str());
  // The directory does not exist yet, so this line is lost; the next write opens the file again
  // once the directory is there.
  LOG_ERROR("t", "dropped");
  std::filesystem::create_directory(dir_ + "/later");
  LOG_ERROR("t", "kept");
  std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("kept"));
}

TEST_F(Log, LongMessagesAndLinesAreCut) {
  const std::string file = dir_ + "/long.log";
  set_log_level("error", file.c_str());
  const std::string message(5000, 'm');
  LOG_ERROR("tag", "%s", message.c_str());
  std::string text = read_file(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  // Length of the message part, from after "]: " up to the final newline: the message is cut to
  // kLogMessageSize - 1 characters and the line still ends in '\n'.
  EXPECT_EQ(kLogMessageSize - 1, text.size() - text.find("]: ") - 3 - 1);

  // A tag long enough that the line no longer fits: cut at 4095, no newline.
  std::filesystem::remove(file);
  const std::string tag(300, 't');
  LOG_ERROR(tag.c_str(), "%s", message.c_str());
  text = read_file(file);
  // With the 300-character tag, header plus message pass the line limit, so the file holds exactly
  // kLogLineSize - 1 bytes, ending in a message character.
  EXPECT_EQ(kLogLineSize - 1, text.size());
  EXPECT_EQ('m', text.back());
}

TEST_F(Log, SettingsChangeWhileOtherThreadsLog) {
  const std::string files[] = {dir_ + "/1.log", dir_ + "/2.log"};
  set_log_level("info", files[0].c_str());
  constexpr int kThreads = 3;
  constexpr int kLines = 300;
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&written, t] {
      for (int i = 0; i < kLines; ++i) {
        LOG_INFO("writer", "thread %d line %d", t, i);
        ++written;
      }
    });
  }
  // Switch file and level back and forth while the writers run.
  for (int i = 0; written.load() < kThreads * kLines; ++i) {
    // i % 3 picks debug every third pass and info otherwise; both admit info lines, so the
    // switching only changes which file (i % 2) a line goes to and never filters it.
    set_log_level(i % 3 ? "info" : "debug", files[i % 2].c_str());
  }
  for (std::thread& writer : writers) writer.join();
  set_log_level("fatal", nullptr);

  // Every line arrives whole, in one file or the other; none is lost.
  size_t total = 0;
  for (const std::string& file : files) {
    for (const std::string& l : lines_of(read_file(file))) {
      int thread = -1, number = -1;
      char rest = 0;
      // %c catches anything after the number; a count of 2 means the line ended there, while "(no
      // match)" or a line mixed with another gives a different count.
      EXPECT_EQ(2, sscanf(message_of(l, "info", "writer").c_str(), "thread %d line %d%c", &thread,
                          &number, &rest))
          << l;
      ++total;
    }
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), total);
}

}  // namespace
