// Options, program directory, script-directory choice and the single-instance
// lock; the access check and relative -T through real processes.
#include "host/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/constants.h"
#include "host/startup.h"
#include "tests/unit/test_support.h"

namespace {

namespace fs = std::filesystem;

// Directory of the built programs, given by the build as VIREO_BIN_DIR; some tests run them as
// child processes.
const std::string kBin = VIREO_BIN_DIR;

class Options : public TempDirTest {
 protected:
  Options() : TempDirTest("vireo-options-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Tests change directory, so the starting one is saved here and restored in TearDown for the
    // tests after.
    saved_cwd_ = cwd;
  }
  void TearDown() override {
    ASSERT_EQ(0, chdir(saved_cwd_.c_str()));
    TempDirTest::TearDown();
  }
  StartOptions parse(std::vector<std::string> args) {
    // The strings live in the fixture so the char pointers in argv_ stay valid; the program name
    // goes first and a null pointer ends the array, as in a real argv.
    args_ = std::move(args);
    args_.insert(args_.begin(), "vireo-dpi-inner");
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);
    return parse_options(static_cast<int>(args_.size()), argv_.data());
  }

  std::string saved_cwd_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(Options, ParsedValuesAndWhereOperandsStart) {
  fs::create_directory(dir_ + "/t");
  ASSERT_EQ(0, chdir(dir_.c_str()));
  // Counting the program name as 0, "sys" is argument 13; the "-d" after it is not parsed, and "-T
  // missing" leaves tmppath empty because that directory does not exist.
  StartOptions o = parse({"-r", "0x81", "-m", "any", "-d", "-i", "-A", "alive", "-T", "missing",
                          "-D", "t", "sys", "-d", "status"});
  // The number is read with its base prefix: 0x81 is 129 here, and "010" below is 8.
  EXPECT_EQ(0x81u, o.ret_code);
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.console);
  EXPECT_EQ("alive", o.alive_path);
  EXPECT_EQ("", o.tmppath);  // missing directory: the default applies later
  EXPECT_EQ(dir_ + "/t", o.datapath);
  EXPECT_EQ(13, o.first_operand);  // "sys": parsing stops at the first operand

  // "--" ends the options, so "-i" at position 8 is an operand and console stays off; "." resolves
  // against the current directory, dir_.
  o = parse({"-r", "010", "-T", "t", "-T", ".", "--", "-i"});
  EXPECT_EQ(8u, o.ret_code);
  EXPECT_EQ(dir_, o.tmppath);  // the repeated option wins
  EXPECT_FALSE(o.console);
  EXPECT_EQ(8, o.first_operand);

  // With no operands first_operand equals the argument count, 5.
  o = parse({"-O", kAccessCode, "-r", "7"});
  EXPECT_EQ(7u, o.ret_code);
  EXPECT_EQ(5, o.first_operand);
}

TEST_F(Options, ProgramDirectoryAndDefaults) {
  fs::create_directories(dir_ + "/install/bin");
  fs::create_directories(dir_ + "/install/data");
  ASSERT_EQ(0, chdir(dir_.c_str()));
  // A name without a slash gives no directory to enter.
  enter_program_directory("vireo-dpi-inner");  // bare name: stays
  EXPECT_EQ(dir_, fs::current_path().string());

  // A full path makes its directory the current one, which apply_default_paths reports, and the
  // data path defaults to the "data" directory beside it.
  enter_program_directory((dir_ + "/install/bin/vireo-dpi-inner").c_str());
  StartOptions o;
  o.tmppath = dir_;
  std::string program_dir;
  ASSERT_EQ(0, apply_default_paths(&o, &program_dir));
  EXPECT_EQ(dir_ + "/install/bin", program_dir);
  EXPECT_EQ(dir_, o.tmppath);  // given paths are kept
  EXPECT_EQ(dir_ + "/install/data", o.datapath);

  EXPECT_EQ("CLI_client", program_name("/a/b/CLI_client"));
  EXPECT_EQ("ut", program_name("ut"));
}

TEST_F(Options, BootCheckMemberRules) {
  const std::string program = dir_ + "/bin";
  struct Case {
    const char* marker;  // nullptr: no marker file
    bool lua_in_data;
    bool sig_in_data;
  };
  // The marker is read as JSON with member names in any case: true or 1 (even 1.9) selects the
  // data directory, while 0, 2, false or a string do not; text after the object is ignored, and
  // broken JSON or an array selects neither.
  const Case cases[] = {
      {nullptr, false, false},
      {"", false, false},
      {"{\"luadata\":", false, false},
      {"{\"luadata\":1}", true, false},
      {"{\"luadata\":1.9, \"sigdata\":1}", true, true},
      {"{\"luadata\":2, \"sigdata\":0}", false, false},
      {"{\"luadata\":\"1\"}", false, false},
      {"{\"LuaData\":true, \"SIGDATA\":false}", true, false},
      {"{\"sigdata\":true} trailing", false, true},
      {"[1]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "(no marker)");
    fs::remove(dir_ + "/.bootchk");
    if (c.marker) write_file(dir_ + "/.bootchk", c.marker);
    ScriptDirs dirs = choose_script_dirs(dir_, program);
    EXPECT_EQ(c.lua_in_data ? dir_ : program, dirs.luapath);
    EXPECT_EQ(c.sig_in_data ? dir_ : program, dirs.sigpath);
  }
  // Without a data directory the Lua path falls back to the program directory.
  ScriptDirs none = choose_script_dirs("", program);  // no data directory at all
  EXPECT_EQ(program, none.luapath);
}

TEST_F(Options, SecondLockInTheSameDirectoryFails) {
  ASSERT_EQ(0, main_run_set(dir_));
  const std::string pid = std::to_string(getpid());
  // The lock file holds this process's pid as text.
  EXPECT_EQ(pid, read_file(dir_ + "/app_b01_run.pid"));
  testing::internal::CaptureStdout();
  // A second call from the same process is refused, and the pid in the file stays.
  EXPECT_EQ(-1, main_run_set(dir_));
  EXPECT_EQ("already in use for " + dir_ + "/app_b01_run.pid\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(pid, read_file(dir_ + "/app_b01_run.pid"));
}

TEST_F(Options, RelativeTmpIsTakenFromTheCallersDirectory) {
  fs::create_directory(dir_ + "/sub");
  // The relative -T is resolved against the child's working directory, dir_; no socket exists
  // there, so the client reports the connect failure yet exits with 0.
  ChildResult run = run_program(kBin + "/CLI_client", {"-T", "sub", "sys", "status"}, dir_);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Failed to connect path " + dir_ + "/sub/.__scli, err is No such file or directory\n",
            run.output);
}

TEST_F(Options, WrongAccessCodeEndsEveryPersonalityWith129) {
  for (const char* personality : {"CLI_client", "ut", "vireo-dpi-inner"}) {
    SCOPED_TRACE(personality);
    ChildResult run =
        run_program(kBin + "/" + personality,
                    {"-d", "-T", dir_, "-O", "corvina_ZTR00K-b", "sys", "status"}, dir_);
    // Every binary exits with 129 before any lock file is written.
    EXPECT_EQ(129, run.status);
    // Nothing on standard output; this one line on standard error
    // (tests/e2e/test_first_use.py tells the two apart).
    EXPECT_EQ("access code rejected\n", run.output);
    EXPECT_FALSE(fs::exists(dir_ + "/app_b01_run.pid"));  // the daemon never got that far
  }
  // The right code lets start-up proceed.
  ChildResult run = run_program(kBin + "/CLI_client", {"-O", kAccessCode, "-T", dir_, "x"}, dir_);
  EXPECT_EQ(0, run.status);
  // The output starts with the connect failure, which shows the code check passed.
  EXPECT_EQ(0u, run.output.find("Failed to connect path")) << run.output;
}

TEST(StartMessages, ExactTextsWithAndWithoutDebug) {
  static StartMessages messages;
  // Without debug the log level is error; with debug it is info and lineinfo is added.
  build_start_messages(false, &messages);
  EXPECT_STREQ(R"({"subtype":"sys", "action":"set_log", "level":"error"})", messages.set_log);
  EXPECT_STREQ("", messages.empty);
  EXPECT_STREQ(R"({"subtype":"arch", "action":"set_heid", "heid":"gateway"})", messages.set_heid);
  build_start_messages(true, &messages);
  EXPECT_STREQ(R"({"subtype":"sys", "action":"set_log", "level":"info", "lineinfo":true})",
               messages.set_log);
}

}  // namespace
