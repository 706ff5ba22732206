/*
 * Tests MappedFile on real files in a fresh temp folder made for each test. The first test runs
 * Open over a table of paths and bounds and compares size, content and message. The second shrinks
 * a file under a live mapping and checks how the program ends.
 */
#include "host/common/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quna {
namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dir[] = "/tmp/quna-mapped-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string File(const std::string &name, const std::string &bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(MappedFileTest, MapsARegularFileWithinItsBoundAndRefusesEverythingElse) {
  // Nothing opens the writing end, so an Open that waited for a writer would hang the test.
  ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
  struct Case {
    std::string path;
    uint64_t max;
    bool ok;
    std::string error;  // what the refusal says after the path
  };
  const std::vector<Case> cases = {
      {File("ten", "0123456789"), 10, true, ""},
      {File("ten2", "0123456789"), 9, false, "holds 10 bytes, more than the 9 allowed"},
      {File("empty", ""), 0, true, ""},
      {dir_, 100, false, "is a folder, not a file"},
      {"/dev/zero", 100, false, "is not a regular file"},
      {dir_ + "/fifo", 100, false, "is not a regular file"},
      {dir_ + "/none", 100, false, "No such file or directory"},
  };
  for (const Case &c : cases) {
    MappedFile f;
    std::string error;
    EXPECT_EQ(c.ok, f.Open(c.path, c.max, &error)) << c.path;
    if (c.ok) {
      // Each accepted case sets max to the file's exact size, so max doubles as the expected size:
      // 10 for ten, 0 for empty.
      EXPECT_EQ(c.max, f.size()) << c.path;
      if (f.size()) {
        EXPECT_EQ("0123456789", std::string(reinterpret_cast<const char *>(f.data()), f.size()));
      }
    } else {
      EXPECT_EQ(c.path + ": " + c.error, error);
      EXPECT_EQ(nullptr, f.data());
    }
  }
}

// A file cut short while mapped: reading past its new end ends the program
// with the file's name, not with a bare bus error.
TEST_F(MappedFileTest, AFileThatShrinksWhileMappedEndsTheProgramNamingIt) {
  const std::string path = File("big", std::string(3 * 4096, 'x'));
  // Runs in a child process, since the SIGBUS handler ends the program. Exit code 1 is the
  // handler's; 2, 3 and 4 mark a failed Open, a failed truncate and reads that never faulted.
  EXPECT_EXIT(
      {
        MappedFile f;
        std::string error;
        if (!f.Open(path, 1 << 20, &error)) std::_Exit(2);
        if (truncate(path.c_str(), 0) != 0) std::_Exit(3);
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < f.size(); i += 4096) sum = sum + f.data()[i];
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "changed size while it was read: " + path);
}

}  // namespace
}  // namespace quna
