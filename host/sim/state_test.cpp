// quna-sim boot's --state under what a machine meets: power lost at any
// moment while boots commit to it, and a disk too full to take a commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/dxe/variable_file.h"
#include "host/sim/sim_run_test.h"
#include "support/uefi/network.h"

namespace {

using quna_sim_test::RunCommand;
using quna_sim_test::SimProgram;

constexpr int kVlans = 4;  // the commits of one boot: VLAN 1 to 4 added, one at a time

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A script that adds VLAN 1 to kVlans with one priority, committing each.
std::string AddVlansScript(int priority) {
  std::string s = "open \"VLAN Configuration\"\ngoto \"Enter Configuration Menu\"\n";
  for (int id = 1; id <= kVlans; ++id)
    s += "set \"VLAN ID\" " + std::to_string(id) + "\nset Priority " + std::to_string(priority) +
         "\npress \"Add VLAN\"\n";
  return s + "back\nback\n";
}

// The VLANs the store keeps (VLAN ID to priority), or why it is no store.
bool StoredVlans(const std::string &store, std::map<int, int> *vlans, std::string *error) {
  const std::string bytes = Slurp(store);
  std::vector<quna::Variable> vars;
  if (!quna::ParseVariables(std::vector<UINT8>(bytes.begin(), bytes.end()), &vars, error)) return false;
  vlans->clear();
  for (const quna::Variable &v : vars) {
    if (!GuidEqual(v.guid, EfiVlanConfigProtocolGuid)) continue;
    for (size_t at = 0; at + sizeof(EFI_VLAN_FIND_DATA) <= v.data.size(); at += sizeof(EFI_VLAN_FIND_DATA))
      (*vlans)[v.data[at] | v.data[at + 1] << 8] = v.data[at + 2];
  }
  return true;
}

pid_t Spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/quna-state-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    dir_ = dir_template;
  }
  void TearDown() override { RunCommand("rm -rf " + dir_); }
  std::string dir_;
};

// Boots that commit VLANs one after another are killed at random moments of
// their lives, 200 times, one folder for all. After each kill the store is
// whole and is exactly one version a commit wrote: the VLANs that boot had
// added so far over the store it started from, which the one before left.
// The moments are drawn over a whole boot's time, measured first; the seed
// is printed so that a failure can be replayed.
TEST_F(StateFolder, PowerLostAtAnyMomentLeavesOneCommittedVersion) {
  const std::string state = dir_ + "/state", store = state + "/variables.bin";
  constexpr int kKills = 200, kPriorities = 8;
  for (int p = 0; p < kPriorities; ++p) std::ofstream(dir_ + "/" + std::to_string(p) + ".setup") << AddVlansScript(p);
  auto boot = [&](int priority) {
    return Spawn({SimProgram(), "boot", "--state", state, "--quiet", "--wait", "0", "--script",
                  dir_ + "/" + std::to_string(priority) + ".setup"});
  };
  const auto start = std::chrono::steady_clock::now();
  pid_t first = boot(kPriorities - 1);
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(first, waitpid(first, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto whole = std::chrono::steady_clock::now() - start;

  const unsigned seed = (unsigned)time(nullptr);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0,
                                                  std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
  std::map<int, int> before;
  std::string error;
  ASSERT_TRUE(StoredVlans(store, &before, &error)) << error;
  int midway = 0, completed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const int priority = kill % kPriorities;
    pid_t pid = boot(priority);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A boot that ended before the kill ended well; it found the folder free.
    if (WIFEXITED(status)) {
      ASSERT_EQ(0, WEXITSTATUS(status)) << "boot " << kill;
      ++completed;
    }
    std::map<int, int> after;
    ASSERT_TRUE(StoredVlans(store, &after, &error)) << "after kill " << kill << ": " << error;
    // The versions this boot can have committed, from the store it started
    // from: VLAN 1 to `added` with its priority, the rest as they were.
    int added = -1;
    for (int j = 0; j <= kVlans && added < 0; ++j) {
      std::map<int, int> version = before;
      for (int id = 1; id <= j; ++id) version[id] = priority;
      if (version == after) added = j;
    }
    ASSERT_GE(added, 0) << "after kill " << kill << " the store is no version a commit wrote";
    midway += added > 0 && added < kVlans;
    before = after;
  }
  std::cout << "kills between commits: " << midway << ", boots that completed: " << completed << "\n";
  // The kills fell between commits too, not only before or after them.
  EXPECT_GT(midway, 0) << completed << " boots completed";
  // The next boot goes on from the last store and takes the folder at once.
  quna_sim_test::CommandRun last = RunCommand(SimProgram() + " vars --state " + state + " --wait 0 dump 525400123456");
  EXPECT_EQ(0, last.status) << last.out;
}

// A commit on a full disk: the store keeps its previous version whole, and
// the boot ends with the error and the system's reason, not a success. The
// disk is a small tmpfs that the test mounts, which needs root.
TEST_F(StateFolder, ACommitOnAFullDiskKeepsThePreviousVersionAndTheBootSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "the full disk is a tmpfs this test mounts, which needs root";
  const std::string disk = dir_ + "/disk", state = disk + "/state";
  ASSERT_EQ(0, mkdir(disk.c_str(), 0755));
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs on " << disk << ": " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  std::ofstream(dir_ + "/first.setup") << AddVlansScript(1);
  std::ofstream(dir_ + "/second.setup") << AddVlansScript(2);
  const std::string boot = SimProgram() + " boot --quiet --state " + state + " --script " + dir_;
  quna_sim_test::CommandRun first = RunCommand(boot + "/first.setup 2>&1");
  ASSERT_EQ(0, first.status) << first.out;
  const std::string kept = Slurp(state + "/variables.bin");
  {
    // Fill what is left of the disk.
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), (long)block.size())) filler.flush();
  }
  quna_sim_test::SplitRun second = quna_sim_test::RunSplit(boot + "/second.setup", dir_ + "/stderr");
  EXPECT_EQ(1, second.status) << second.err;
  EXPECT_NE(std::string::npos, second.err.find("quna-sim boot: the variable store kept its previous version: cannot "
                                               "write " +
                                               state + "/variables.bin.tmp-"))
      << second.err;
  EXPECT_NE(std::string::npos, second.err.find(": No space left on device\n")) << second.err;
  EXPECT_TRUE(kept == Slurp(state + "/variables.bin")) << "the previous version is not intact";
  std::map<int, int> vlans;
  std::string error;
  ASSERT_TRUE(StoredVlans(state + "/variables.bin", &vlans, &error)) << error;
  EXPECT_EQ((std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}), vlans);
  // What the failed commits left is gone; the next boot with room goes on.
  unlink((disk + "/filler").c_str());
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(state)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"lock", "variables.bin"}), names);
  quna_sim_test::CommandRun third = RunCommand(boot + "/second.setup 2>&1");
  EXPECT_EQ(0, third.status) << third.out;
  ASSERT_TRUE(StoredVlans(state + "/variables.bin", &vlans, &error)) << error;
  EXPECT_EQ((std::map<int, int>{{1, 2}, {2, 2}, {3, 2}, {4, 2}}), vlans);
}

}  // namespace
