// Upgrade archives installed all or nothing: each conflict between the
// installed tree and the archive ends as a plain tar extraction over the
// same tree ends, or, where tar fails, with the previous tree whole. The
// previous upgrade's marker is kept or replaced to match, never left naming
// a mixed tree.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/unit/test_support.h"
#include "watchdog/bootchk.h"
#include "watchdog/unpack.h"

namespace {

int sh(const std::string& command) { return system(command.c_str()); }

// Every entry below root (the marker left out) with its type and content
// or link target.
std::map<std::string, std::string>* walked = nullptr;
size_t walked_root = 0;

int note_entry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string name = std::string(path).substr(walked_root);
  if (name.empty() || name == "/.bootchk") return 0;
  if (S_ISDIR(st->st_mode)) {
    (*walked)[name] = "dir";
  } else if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target);
    (*walked)[name] = "link " + std::string(target, n > 0 ? n : 0);
  } else {
    (*walked)[name] = "file " + read_file(path);
  }
  return 0;
}

std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  walked = &entries;
  walked_root = root.size();
  nftw(root.c_str(), note_entry, 16, FTW_PHYS);
  walked = nullptr;
  return entries;
}

class WatchdogUnpack : public TempDirTest {
 protected:
  WatchdogUnpack() : TempDirTest("vireo-unpack-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    tmp_ = path("uci");
    mkdir(tmp_.c_str(), 0755);
    dirs_ = WatchDirs{tmp_.c_str(), nullptr};
  }

  // A directory made by shell commands run inside it.
  std::string lay_out(const std::string& name, const std::string& commands) {
    std::string dir = dir_ + "/" + name;
    EXPECT_EQ(sh("mkdir -p '" + dir + "' && cd '" + dir + "' && " + commands), 0) << commands;
    return dir;
  }

  std::string tmp_;
  WatchDirs dirs_{};
};

TEST_F(WatchdogUnpack, ConflictsEndAsTarDoesOrNotAtAll) {
  // A previous upgrade with f0..f9 is installed; the archive brings new
  // f0..f9 and one entry "conf" of another type than the installed one.
  const std::string files = "for i in 0 1 2 3 4 5 6 7 8 9; do echo $0 $i > f$i; done";
  const std::string previous = "{\"version\":\"2.3.4.5\",\"plugindata\":1}";
  struct Case {
    const char* name;
    const char* installed;  // shell commands that make "conf" in the data directory
    const char* staged;     // ... in the archive
  } cases[] = {
      {"file to directory", "echo old > conf", "mkdir conf && echo new > conf/x"},
      {"directory to file", "mkdir conf && echo old > conf/x", "echo new > conf"},
      {"empty directory to file", "mkdir conf", "echo new > conf"},
      {"symlink to a directory, then a directory",
       "mkdir real && echo kept > real/y && ln -s real conf", "mkdir conf && echo new > conf/x"},
      {"symlink to a directory, then a file", "mkdir real && ln -s real conf", "echo new > conf"},
      {"file to symlink", "echo old > conf", "ln -s f1 conf"},
      {"directory to symlink", "mkdir conf && echo old > conf/x", "ln -s f1 conf"},
      {"same types", "mkdir conf && echo old > conf/x && echo old > conf/y",
       "mkdir conf && echo new > conf/x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = std::to_string(n++);
    std::string data = lay_out("data" + tag, "sh -c '" + files + "' old && " + c.installed);
    std::string marker = data + "/.bootchk";
    std::ofstream(marker) << previous;
    std::string package = lay_out("package" + tag, "sh -c '" + files + "' new && " + c.staged);
    std::string archive = tmp_ + "/ttupgrade.tgz";
    ASSERT_EQ(sh("tar -czf '" + archive + "' -C '" + package + "' ."), 0);
    // What tar itself makes of the same tree.
    std::string by_tar = dir_ + "/tar" + tag;
    ASSERT_EQ(sh("cp -a '" + data + "' '" + by_tar + "'"), 0);
    bool tar_ok = sh("tar -zxf '" + archive + "' -C '" + by_tar + "' 2>/dev/null") == 0;
    auto before = tree(data);

    dirs_.data_dir = data.c_str();
    apply_upgrade_in(dirs_, 130);
    if (tar_ok) {
      EXPECT_EQ(tree(data), tree(by_tar));
      EXPECT_EQ(read_file(marker), "{\"version\":\"2.3.4.5\",\"plugindata\":1,\"plugindata\":1}");
    } else {
      EXPECT_EQ(tree(data), before) << "the previous tree, whole";
      EXPECT_EQ(read_file(marker), previous);
    }
    EXPECT_EQ(boot_check_in(dirs_), 1);
    EXPECT_EQ(sh("test -z \"$(ls -A '" + data +
                 "' | grep -v -x -e .bootchk -e real -e conf"
                 " -e 'f[0-9]')\""),
              0)
        << "nothing left beside the installed entries";
  }
}

TEST_F(WatchdogUnpack, HookRunsOnceBeforeTheFirstChange) {
  // apply_upgrade withdraws the marker in this hook, so it must come while
  // every installed entry is still the old one, and its failure must stop
  // the unpack before anything changed.
  std::string data = lay_out("data", "echo old > prog && mkdir lib && echo old > lib/a");
  std::string package = lay_out("package", "echo new > prog && mkdir lib && echo new > lib/a");
  std::string archive = tmp_ + "/ttupgrade.tgz";
  ASSERT_EQ(sh("tar -czf '" + archive + "' -C '" + package + "' ."), 0);
  const auto old_tree = tree(data);
  struct Seen {
    std::string data;
    int calls;
    std::map<std::string, std::string> entries;
  } seen{data, 0, {}};
  UnpackHook spy{[](void* context) {
                   Seen* s = static_cast<Seen*>(context);
                   s->calls++;
                   s->entries = tree(s->data);
                   return 0;
                 },
                 &seen};
  EXPECT_EQ(unpack_archive(archive.c_str(), data.c_str(), spy), UnpackResult::kInstalled);
  EXPECT_EQ(seen.calls, 1);
  for (const auto& [name, entry] : old_tree) EXPECT_EQ(seen.entries.at(name), entry) << name;
  EXPECT_EQ(tree(data), tree(package));

  UnpackHook refuse{[](void*) { return -1; }, nullptr};
  ASSERT_EQ(sh("cd '" + data + "' && echo old > prog && echo old > lib/a"), 0);
  EXPECT_EQ(unpack_archive(archive.c_str(), data.c_str(), refuse), UnpackResult::kUnchanged);
  EXPECT_EQ(tree(data), old_tree);
}

}  // namespace
