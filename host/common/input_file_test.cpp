#include "host/common/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quna {
namespace {

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quna-input-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    SetInputFileHook(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string File(const std::string &name, const std::string &bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return dir_ + "/" + name;
  }
  // Both forms of the reader, and the check before it, on one path: the
  // same verdict and the same words.
  // before_each, when given, runs before each of the two reads.
  void ExpectRead(const std::string &path, uint64_t max, const char *refusal, const std::string &content,
                  const std::function<void()> &before_each = nullptr) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> vector = {1, 2, 3};  // whatever was there before goes
    InputBytes bytes;
    std::string vector_error, bytes_error;
    if (before_each) before_each();
    const bool vector_ok = ReadInputFile(path, max, &vector, &vector_error);
    if (before_each) before_each();
    const bool bytes_ok = ReadInputFile(path, max, &bytes, &bytes_error);
    if (refusal == nullptr) {
      EXPECT_TRUE(vector_ok) << vector_error;
      EXPECT_TRUE(bytes_ok) << bytes_error;
      EXPECT_EQ(content, std::string(vector.begin(), vector.end()));
      EXPECT_EQ(content, std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    } else {
      EXPECT_FALSE(vector_ok);
      EXPECT_FALSE(bytes_ok);
      EXPECT_EQ(path + ": " + refusal, vector_error);
      EXPECT_EQ(path + ": " + refusal, bytes_error);
      EXPECT_TRUE(vector.empty());
      EXPECT_EQ(nullptr, bytes.data());
      EXPECT_EQ(0u, bytes.size());
    }
  }
  std::string dir_;
};

// What a command line may name. Each case is a path made in a fresh folder
// and the bound given.
TEST_F(InputFileTest, ReadsRegularFilesWithinTheBoundAndRefusesTheRest) {
  ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
  const std::string thousand = std::string("MZ\0\x01", 4) + std::string(996, 'q');
  struct Case {
    std::string path;
    uint64_t max;
    const char *refusal;  // null: read whole
    std::string content;
  };
  const std::vector<Case> cases = {
      {File("file", thousand), 4096, nullptr, thousand},
      {dir_ + "/file", 1000, nullptr, thousand},
      {dir_ + "/file", 999, "holds 1000 bytes, more than the 999 allowed", ""},
      {File("empty", ""), 0, nullptr, ""},
      {dir_, 4096, "is a folder, not a file", ""},
      {"/dev/zero", 4096, "is not a regular file", ""},
      {dir_ + "/fifo", 4096, "is not a regular file", ""},
      {dir_ + "/missing", 4096, "No such file or directory", ""},
  };
  for (const Case &c : cases) {
    ExpectRead(c.path, c.max, c.refusal, c.content);
    EXPECT_EQ(c.refusal == nullptr ? "" : c.refusal, CheckInputFile(c.path, c.max)) << c.path;
  }
}

// A file another program changes between the reader's look at it and its
// read: a change of size is refused in either direction, by one byte or to
// nothing; new bytes of the same size are simply what is read.
TEST_F(InputFileTest, AFileThatChangesSizeWhileItIsReadIsRefusedNamingIt) {
  const std::string big(3 * (2u << 20) + 5, 'x');  // past two huge pages, not a multiple of any
  struct Case {
    const char *name;
    std::string before;
    std::string after;  // what the file holds once it is opened
    bool refused;
  } cases[] = {
      {"one byte shorter", "0123456789", "012345678", true},
      {"one byte longer", "0123456789", "0123456789A", true},
      {"cut to nothing", "0123456789", "", true},
      {"grown from nothing", "", "0", true},
      {"the same size, other bytes", "0123456789", "abcdefghij", false},
      {"a large file cut by one byte", big, big.substr(1), true},
      {"a large file, the same size", big, std::string(big.size(), 'y'), false},
  };
  const std::string path = dir_ + "/changing";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetInputFileHook([&](const std::string &opened) {
      EXPECT_EQ(path, opened);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.after;
    });
    const std::string refusal =
        "changed size while it was read (it held " + std::to_string(c.before.size()) + " bytes when opened)";
    ExpectRead(path, 1u << 30, c.refused ? refusal.c_str() : nullptr, c.after, [&] { File("changing", c.before); });
  }
}

}  // namespace
}  // namespace quna
