// Boot check and upgrade installation against real files and a real tar.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/unit/test_support.h"
#include "watchdog/bootchk.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A private temporary and data directory for each test.
class WatchdogUpgrade : public TempDirTest {
 protected:
  WatchdogUpgrade() : TempDirTest("vireo-bootchk-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    tmp_ = path("uci");
    data_ = path("data");
    mkdir(tmp_.c_str(), 0755);
    mkdir(data_.c_str(), 0755);
    dirs_ = WatchDirs{tmp_.c_str(), data_.c_str()};
  }

  std::string marker() const { return data_ + "/.bootchk"; }
  std::string archive() const { return tmp_ + "/ttupgrade.tgz"; }

  // Packs the files of a scratch directory into the staged archive.
  void stage_tar(const std::string& files_dir, const std::string& members = ".") {
    std::string command = "tar -czf '" + archive() + "' -C '" + files_dir + "' " + members;
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string tmp_, data_;
  WatchDirs dirs_{};
};

TEST(WatchdogVersion, PackAndCompare) {
  EXPECT_EQ(pack_version("2.3.4.5"), (2u << 24) + (3u << 16) + (4u << 8) + 5u);
  EXPECT_EQ(pack_version("3"), 3u << 24);
  EXPECT_EQ(pack_version("2.3.4.256"), pack_version("2.3.4.0"));
  EXPECT_EQ(pack_version("1..2"), pack_version("1.2"));
  EXPECT_EQ(pack_version("1.2.3.4.5"), pack_version("1.2.3.4"));
  EXPECT_EQ(pack_version(""), 0u);
  struct Case {
    const char* a;
    const char* b;
    int sign;  // of compare_versions(a, b)
  } cases[] = {
      {"2.3.4.10", "2.3.4.5", 1},
      {"2.3.4.256", "2.3.4.5", -1},
      {"3", "2.3.4.5", 1},
      {"2.3.4.5", "2.3.4.5", 0},
      {"2.3.4.4", "2.3.4.5", -1},
      {"2.3.5", "2.3.4.5", 1},
      {"2.3.4", "2.3.4.5", -1},
      {"10.0.0.0", "2.3.4.5", 1},
      // The first field past 127 sets the top bit of the packed value: the
      // order stays that of the numbers.
      {"127.255.255.255", "2.3.4.5", 1},
      {"128.0.0.0", "2.3.4.5", 1},
      {"131.0.0.0", "2.3.4.5", 1},
      {"255.255.255.255", "2.3.4.5", 1},
      {"128.0.0.0", "127.255.255.255", 1},
      {"2.3.4.5", "255.255.255.255", -1},
      {"0.0.0.0", "255.255.255.255", -1},
      {"255.255.255.255", "255.255.255.255", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST_F(WatchdogUpgrade, BootCheckCases) {
  struct Case {
    const char* marker;  // null: no marker file
    int expected;
    bool marker_stays;
  } cases[] = {
      {nullptr, 0, false},
      {"", 0, true},
      {"{not json", 0, true},
      {"{\"plugindata\":1}", 0, true},
      {"{\"version\":\"2.3.4.5\",\"plugindata\":1}", 1, true},
      {"{\"VERSION\":\"2.3.4.10\",\"PluginData\":true}", 1, true},
      {"{\"version\":\"3\",\"plugindata\":1}", 1, true},
      {"{\"version\":\"2.3.4.5\",\"plugindata\":2}", 0, true},
      {"{\"version\":\"2.3.4.5\",\"plugindata\":\"1\"}", 0, true},
      {"{\"version\":\"2.3.4.5\",\"luadata\":1}", 0, true},
      {"{\"version\":\"2.3.4.4\",\"plugindata\":1}", 0, false},
      {"{\"version\":\"2.3.4.256\",\"plugindata\":1}", 0, false},
      {"{\"version\":\"131.0.0.0\",\"plugindata\":1}", 1, true},
      {"{\"version\":\"255.255.255.255\",\"plugindata\":1}", 1, true},
      {"{\"version\":\"2.3.4.5\",\"plugindata\":0,\"plugindata\":1}", 0, true},
  };
  for (const Case& c : cases) {
    unlink(marker().c_str());
    if (c.marker != nullptr) write_file(marker(), c.marker);
    std::string name = c.marker == nullptr ? "(none)" : c.marker;
    EXPECT_EQ(boot_check_in(dirs_), c.expected) << name;
    EXPECT_EQ(exists(marker()), c.marker_stays) << name;
  }
}

TEST_F(WatchdogUpgrade, RemoveBootchk) {
  EXPECT_EQ(remove_bootchk_in(dirs_), 0);
  write_file(marker(), "{}");
  EXPECT_EQ(remove_bootchk_in(dirs_), 1);
  EXPECT_FALSE(exists(marker()));
  // A marker that stays is not reported as removed.
  ASSERT_EQ(mkdir(marker().c_str(), 0755), 0);
  EXPECT_EQ(remove_bootchk_in(dirs_), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(exists(marker()));
}

TEST_F(WatchdogUpgrade, UnpackValidArchive) {
  std::string files = dir_ + "/files";
  mkdir(files.c_str(), 0755);
  mkdir((files + "/lib").c_str(), 0755);
  write_file(files + "/vireo-dpi-inner", "new daemon");
  write_file(files + "/lib/extra", "extra");
  stage_tar(files);
  mkdir((data_ + "/lib").c_str(), 0755);
  write_file(data_ + "/lib/kept", "kept");
  write_file(data_ + "/vireo-dpi-inner", "old daemon");

  apply_upgrade_in(dirs_, 130);
  EXPECT_EQ(read_file(data_ + "/vireo-dpi-inner"), "new daemon");
  EXPECT_EQ(read_file(data_ + "/lib/extra"), "extra");
  EXPECT_EQ(read_file(data_ + "/lib/kept"), "kept");
  EXPECT_EQ(read_file(marker()), "{\"version\":\"2.3.4.5\",\"plugindata\":1}");
  EXPECT_FALSE(exists(archive()));
  EXPECT_EQ(boot_check_in(dirs_), 1);
  // No staging directory is left behind.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + data_ + "' | grep ttupgrade)\"").c_str()), 0);

  // A second unpack adds a second "plugindata"; members are never replaced.
  stage_tar(files);
  apply_upgrade_in(dirs_, 130);
  EXPECT_EQ(read_file(marker()), "{\"version\":\"2.3.4.5\",\"plugindata\":1,\"plugindata\":1}");
}

TEST_F(WatchdogUpgrade, StagedInputIsTrustedOnlyFromItsOwner) {
  // Anyone who can write /tmp can make /tmp/.uci/ before the supervisor, or
  // put something else in the archive's place: such input is recorded with
  // the reason and removed, never installed.
  const unsigned self = geteuid();
  const unsigned other = self == 65534 ? 65533 : 65534;
  const std::string foreign = dir_ + "/elsewhere.tgz";
  struct Case {
    const char* name;
    std::function<void()> prepare;  // after the archive is staged
    std::string reason;             // empty: installed
    bool needs_root;
  } cases[] = {
      {"normal", [] {}, "", false},
      {"foreign owner", [&] { ASSERT_EQ(chown(tmp_.c_str(), other, other), 0); },
       tmp_ + " is owned by uid " + std::to_string(other) + ", not " + std::to_string(self), true},
      {"mode 0777", [&] { ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0); },
       tmp_ + " is writable by group or others (mode 0777)", false},
      {"group writable", [&] { ASSERT_EQ(chmod(tmp_.c_str(), 0775), 0); },
       tmp_ + " is writable by group or others (mode 0775)", false},
      {"symlinked staged file",
       [&] {
         ASSERT_EQ(rename(archive().c_str(), foreign.c_str()), 0);
         ASSERT_EQ(symlink(foreign.c_str(), archive().c_str()), 0);
       },
       "ttupgrade.tgz is a symlink", false},
      {"file owned by another user", [&] { ASSERT_EQ(chown(archive().c_str(), other, other), 0); },
       "ttupgrade.tgz is owned by uid " + std::to_string(other) + ", not " + std::to_string(self),
       true},
      {"file writable by others", [&] { ASSERT_EQ(chmod(archive().c_str(), 0666), 0); },
       "ttupgrade.tgz is writable by others (mode 0666)", false},
      {"a FIFO",
       [&] {
         ASSERT_EQ(unlink(archive().c_str()), 0);
         ASSERT_EQ(mkfifo(archive().c_str(), 0644), 0);
       },
       "ttupgrade.tgz is not a regular file", false},
  };
  std::string files = dir_ + "/files";
  mkdir(files.c_str(), 0755);
  write_file(files + "/prog", "new");
  // In the test's directory, so that a failed case leaves nothing behind.
  const std::string run_path = path("dpi-watchdog.run");
  int run_fd = open(run_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GT(run_fd, 0);
  for (const Case& c : cases) {
    if (c.needs_root && self != 0) continue;  // chown to another user needs root
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + foreign + "' && mkdir '" + data_ + "'").c_str()),
              0);
    ASSERT_EQ(chown(tmp_.c_str(), self, getegid()), 0);
    ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
    stage_tar(files);
    ASSERT_EQ(chmod(archive().c_str(), 0644), 0);
    c.prepare();
    ASSERT_EQ(ftruncate(run_fd, 0), 0);
    ASSERT_EQ(lseek(run_fd, 0, SEEK_SET), 0);

    apply_upgrade_in(dirs_, 130, UpgradeSettings{run_fd, 4096, 0});
    std::string run = read_file(run_path);
    if (c.reason.empty()) {
      EXPECT_EQ(read_file(data_ + "/prog"), "new");
      EXPECT_EQ(read_file(marker()), "{\"version\":\"2.3.4.5\",\"plugindata\":1}");
      EXPECT_EQ(run, "");
    } else {
      EXPECT_FALSE(exists(data_ + "/prog"));
      EXPECT_FALSE(exists(marker()));
      std::string expected = ": " + archive() + " not installed: " + c.reason + "\n";
      // One record, after its 24-character time.
      EXPECT_EQ(run.size() == 24 + expected.size() ? run.substr(24) : run, expected);
    }
    struct stat st;
    EXPECT_NE(lstat(archive().c_str(), &st), 0) << "the staged input is removed";
    EXPECT_TRUE(c.name != std::string("symlinked staged file") || exists(foreign))
        << "only the symlink goes, not what it points at";
  }
  close(run_fd);
}

TEST_F(WatchdogUpgrade, CorruptArchiveLeavesInstalledFiles) {
  write_file(data_ + "/vireo-dpi-inner", "old daemon");
  // The first member is whole, the stream breaks inside the second: tar has
  // written the new daemon before it fails.
  std::string files = dir_ + "/files";
  mkdir(files.c_str(), 0755);
  write_file(files + "/vireo-dpi-inner", "new daemon");
  ASSERT_EQ(system(("head -c 300000 /dev/urandom > '" + files + "/zz-big'").c_str()), 0);
  stage_tar(files, "vireo-dpi-inner zz-big");
  std::string whole = read_file(archive());
  write_file(archive(), whole.substr(0, whole.size() * 9 / 10));

  apply_upgrade_in(dirs_, 130);
  EXPECT_EQ(read_file(data_ + "/vireo-dpi-inner"), "old daemon");
  EXPECT_EQ(read_file(marker()), "{\"version\":\"2.3.4.5\"}");
  EXPECT_FALSE(exists(archive()));
  EXPECT_EQ(boot_check_in(dirs_), 0);
  EXPECT_FALSE(exists(data_ + "/zz-big"));
  EXPECT_EQ(system(("test $(ls -A '" + data_ + "' | wc -l) -eq 2").c_str()), 0);
}

TEST_F(WatchdogUpgrade, MissingArchiveChangesNothing) {
  write_file(marker(), "{\"luadata\":1}");
  for (int code : {130, 131, 132}) {
    apply_upgrade_in(dirs_, code);
    EXPECT_EQ(read_file(marker()), "{\"luadata\":1}") << code;
  }
}

TEST_F(WatchdogUpgrade, InstallBundle) {
  write_file(data_ + "/init.bin", "old bundle");
  write_file(marker(), "{ \"sigdata\": 1, \"version\": \"2.3.4.5\", \"luadata\": 1 }");
  write_file(archive(), std::string("new\0bundle", 10));
  apply_upgrade_in(dirs_, 131);
  EXPECT_EQ(read_file(data_ + "/init.bin"), std::string("new\0bundle", 10));
  struct stat st;
  ASSERT_EQ(stat((data_ + "/init.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Kept in order, compact, the duplicate appended.
  EXPECT_EQ(read_file(marker()),
            "{\"sigdata\":1,\"version\":\"2.3.4.5\",\"luadata\":1,\"luadata\":1}");
  EXPECT_FALSE(exists(archive()));
  EXPECT_EQ(boot_check_in(dirs_), 0);
}

TEST_F(WatchdogUpgrade, CorruptMarkerIsReplaced) {
  // Unparsable text, and JSON that is not an object (found by fuzzing: the
  // added members vanished when a number or array was printed back).
  for (const char* corrupt : {"{\"version\":", "2", "[1]", "\"text\"", "null"}) {
    write_file(marker(), corrupt);
    write_file(archive(), "x");
    apply_upgrade_in(dirs_, 132);
    EXPECT_EQ(read_file(marker()), "{\"version\":\"2.3.4.5\"}") << corrupt;
    EXPECT_FALSE(exists(archive())) << corrupt;
  }
}

TEST_F(WatchdogUpgrade, FailedBundleCopyKeepsOldBundle) {
  write_file(data_ + "/init.bin", "old bundle");
  write_file(archive(), "new bundle");
  // The data directory refuses new files: the temporary cannot be made.
  // (Root ignores mode bits, so the target's directory is made missing.)
  std::string gone = dir_ + "/gone";
  EXPECT_EQ(copy_file_contents(archive().c_str(), (gone + "/init.bin").c_str()), -1);
  // A source that is a directory opens but cannot be read.
  EXPECT_EQ(copy_file_contents(tmp_.c_str(), (data_ + "/init.bin").c_str()), -1);
  EXPECT_EQ(read_file(data_ + "/init.bin"), "old bundle");
  EXPECT_EQ(system(("test $(ls -A '" + data_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(WatchdogUpgrade, WriteTextFileReplacesWhole) {
  std::string path = data_ + "/text";
  write_file(path, "a much longer old content");
  ASSERT_EQ(write_text_file(path.c_str(), "new", 3), 0);
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(write_text_file((dir_ + "/gone/text").c_str(), "new", 3), -1);
}

}  // namespace
