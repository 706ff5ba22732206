// quna-sim as a person or a script uses it, run as a program: every mistake
// refused before the boot with its cause on standard error and a non-zero
// exit; scripts that end with changes unsaved; resets that reboot the VM
// with the script going on; what --state keeps; the JSON report of a whole
// run; the help and the version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/loader/test_image.h"
#include "host/sim/inputs.h"

namespace quna {
namespace {

// One finished run: the exit status, or -1 if the process did not exit normally, and the full text
// of both output streams.
struct SimRun {
  int status;
  std::string out, err;
};

// Reads in binary, so line ends reach the comparisons unchanged. A file that cannot be opened
// reads as empty text, not as an error.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class QunaSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quna-cli-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX, which is why dir is a writable array and not
    // a pointer to a literal.
    ASSERT_NE(nullptr, mkdtemp(dir));
    Dir = dir;
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }

  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned to a caller that may run the program on it.
  std::string Write(const std::string &name, const std::string &text) {
    std::ofstream(Dir + "/" + name, std::ios::binary) << text;
    return Dir + "/" + name;
  }

  // quna-sim with Args (a shell word list), standard input from Input.
  SimRun Sim(const std::string &args, const std::string &input = "") {
    const char *build = std::getenv("QUNA_BUILD_DIR");
    const std::string sim = std::string(build ? build : "build/host") + "/bin/quna-sim";
    Write("stdin", input);
    const int status =
        std::system((sim + " " + args + " <" + Dir + "/stdin >" + Dir + "/stdout 2>" + Dir + "/stderr").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(Dir + "/stdout"), Slurp(Dir + "/stderr")};
  }

  // A boot with the host-built drivers and this test's state folder.
  SimRun Boot(const std::string &args, const std::string &input = "") {
    return Sim("boot --host-modules --state " + Dir + "/state " + args, input);
  }

  std::string Dir;
};

TEST_F(QunaSim, MistakesAreRefusedBeforeTheBootWithTheirCause) {
  const std::string file = Write("kernel.img", "a kernel");
  // A file just over the bound, without writing it: a hole.
  const std::string huge = Dir + "/huge.img";
  std::filesystem::resize_file(Write("huge.img", ""), kMaxMeasuredFileBytes + 1);
  struct Case {
    std::string args, error;
  } cases[] = {
      {"--script " + Dir + "/none.setup",
       "quna-sim boot: --script " + Dir + "/none.setup: No such file or directory\n"},
      {"--script " + Dir, "quna-sim boot: --script " + Dir + ": is a folder, not a file\n"},
      {"--tdx --measure " + Dir + "/none.img:2",
       "quna-sim boot: --measure " + Dir + "/none.img: No such file or directory\n"},
      {"--tdx --measure " + Dir + ":2", "quna-sim boot: --measure " + Dir + ": is a folder, not a file\n"},
      {"--tdx --measure /dev/zero:2", "quna-sim boot: --measure /dev/zero: is not a regular file\n"},
      {"--tdx --measure " + huge + ":2",
       "quna-sim boot: --measure " + huge + ": holds 2147450881 bytes, more than the 2147450880 allowed\n"},
      {"--tdx --measure " + file + ":0",
       "quna-sim boot: --measure " + file + ":0: MR index 0 is outside 1 to 3\nTry `quna-sim boot --help`.\n"},
      {"--tdx --measure " + file + ":4",
       "quna-sim boot: --measure " + file + ":4: MR index 4 is outside 1 to 3\nTry `quna-sim boot --help`.\n"},
      {"--state " + file + "/state", "quna-sim boot: --state " + file + "/state: cannot be created: Not a directory\n"},
      {"--frobnicate", "quna-sim boot: unknown option --frobnicate\nTry `quna-sim boot --help`.\n"},
      {"--chipst q35",
       "quna-sim boot: unknown option --chipst; did you mean --chipset?\nTry `quna-sim boot --help`.\n"},
      {"--json=yes", "quna-sim boot: --json takes no value\nTry `quna-sim boot --help`.\n"},
      {"--state", "quna-sim boot: --state needs a value (--state DIR)\nTry `quna-sim boot --help`.\n"},
      {"--health Firmware:broken",
       "quna-sim boot: --health Firmware:broken: the state \"broken\" is none of healthy, repair, config, failed, "
       "reconnect or reboot\nTry `quna-sim boot --help`.\n"},
      {"--wait 86401",
       "quna-sim boot: --wait takes a number of seconds, 0 to 86400, not \"86401\"\nTry `quna-sim boot --help`.\n"},
      {"--wait -1",
       "quna-sim boot: --wait takes a number of seconds, 0 to 86400, not \"-1\"\nTry `quna-sim boot --help`.\n"},
      {"--event-log " + Dir + "/events.bin",
       "quna-sim boot: --event-log needs --tdx: only a trust domain measures its boot\n"},
      {"--tdx --event-log " + Dir, "quna-sim boot: --event-log " + Dir + ": is a folder, not a file\n"},
      {"--tdx --event-log " + Dir + "/none/events.bin",
       "quna-sim boot: --event-log " + Dir + "/none/events.bin: cannot be created: No such file or directory\n"},
      {"--measure " + file + ":2",
       "quna-sim boot: --measure needs --tdx: only a trust domain offers the measurement service\n"},
  };
  for (const Case &c : cases) {
    SimRun run = Boot(c.args);
    EXPECT_EQ(2, run.status) << c.args;
    EXPECT_EQ(c.error, run.err) << c.args;
    EXPECT_EQ("", run.out) << c.args;  // nothing booted
  }
  // The JSON report says why there was no boot.
  SimRun json = Boot("--json --script " + Dir + "/none.setup --tdx --measure /dev/zero:2");
  EXPECT_EQ(2, json.status);
  EXPECT_EQ("{\"errors\": [\"--measure /dev/zero: is not a regular file\", \"--script " + Dir +
                "/none.setup: No such file or directory\"], \"exit_status\": 2}\n",
            json.out);
  // So does a mistake in the options.
  SimRun option = Boot("--json --chipst q35");
  EXPECT_EQ(2, option.status);
  EXPECT_EQ("{\"errors\": [\"unknown option --chipst; did you mean --chipset?\"], \"exit_status\": 2}\n", option.out);
  // A folder that exists but takes no file.
  SimRun unwritable = Boot("--state /proc/1");
  EXPECT_EQ(2, unwritable.status);
  EXPECT_EQ(0u, unwritable.err.find("quna-sim boot: --state /proc/1: cannot be written: ")) << unwritable.err;
  // The images are only looked for when they are used.
  SimRun images = Sim("boot --state " + Dir + "/state --images " + file);
  EXPECT_EQ(2, images.status);
  EXPECT_EQ("quna-sim boot: --images " + file + ": is not a folder\n", images.err);
  // Each image the DXE phase loads is looked for before the boot.
  std::filesystem::create_directory(Dir + "/images");
  Write("images/VlanSetup.efi", "MZ");
  Write("images/HealthManager.efi", "MZ");
  SimRun missing = Sim("boot --state " + Dir + "/state --images " + Dir + "/images");
  EXPECT_EQ(2, missing.status);
  EXPECT_EQ("quna-sim boot: --images " + Dir + "/images: PlatformSetup.efi: No such file or directory\n", missing.err);
  // Nothing was left behind by the check of a new --event-log file.
  EXPECT_FALSE(std::filesystem::exists(Dir + "/events.bin"));
  // MR indices 1 and 3 are the ends of the range.
  SimRun ends = Boot("--tdx --measure " + file + ":1 --measure " + file + ":3 --script /dev/null");
  EXPECT_EQ(0, ends.status) << ends.err;
  EXPECT_NE(std::string::npos, ends.out.find("measured " + file + " into MR 1: EFI_SUCCESS")) << ends.out;
  EXPECT_NE(std::string::npos, ends.out.find("measured " + file + " into MR 3: EFI_SUCCESS")) << ends.out;
}

TEST_F(QunaSim, AMeasuredFileMayFillTheBoundExactly) {
  const std::string file = Write("eight.img", "12345678");
  EXPECT_EQ("", CheckInputFile(file, 8));
  EXPECT_EQ("holds 8 bytes, more than the 7 allowed", CheckInputFile(file, 7));
}

TEST_F(QunaSim, AScriptThatFailsOrLeavesChangesUnsavedExitsNonZero) {
  struct Case {
    const char *name, *script;
    int status;
    const char *error;  // on standard error
  } cases[] = {
      {"fails", "menu\nopen Nowhere\nmenu\n", 1,
       "fails.setup:2: open: no form \"Nowhere\"; the forms are "
       "\"Driver Health Manager\", \"QUNA Platform Configuration\", \"VLAN Configuration\"\n"},
      {"unsaved", "open QUNA\nchoose Change 800x600\n", 1,
       "quna-sim boot: unsaved changes in \"QUNA Settings\": \"Change Preferred Resolution for Next Boot\": the "
       "script ended without save or discard\n"},
      {"refused-back", "open QUNA\nchoose Change 800x600\nback\n", 1,
       "refused-back.setup:3: back: unsaved changes in \"QUNA Settings\": \"Change Preferred Resolution for Next "
       "Boot\"; save or discard them first\n"},
      {"discarded", "open QUNA\nchoose Change 800x600\ndiscard\nback\n", 0, ""},
      {"crlf", "open QUNA\r\nchoose Change 800x600\r\nsave\r\nback\r\n", 0, ""},
  };
  for (const Case &c : cases) {
    SimRun run = Boot("--script " + Write(std::string(c.name) + ".setup", c.script));
    EXPECT_EQ(c.status, run.status) << c.name << "\n" << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.error)) << c.name << ": " << run.err;
    if (c.status == 0) {
      EXPECT_EQ("", run.err) << c.name;
    }
  }
  // What set, choose and save did is said, after each echoed command.
  SimRun said = Boot("--script " + Dir + "/crlf.setup --state " + Dir + "/fresh");
  EXPECT_NE(std::string::npos, said.out.find("setup> choose Change 800x600\n  \"Change Preferred Resolution for "
                                             "Next Boot\" set to 800x600\nsetup> save\n  saved the changes of "
                                             "\"QUNA Settings\"\n"))
      << said.out;
  SimRun quiet = Boot("--quiet --script " + Dir + "/crlf.setup");
  EXPECT_EQ(std::string::npos, quiet.out.find("setup> ")) << quiet.out;
}

TEST_F(QunaSim, CommandsComeFromAPipeAsFromAScript) {
  // With no --script and no terminal, the commands come from standard input. They are echoed like
  // those of a script, and errors name the source <stdin>.
  SimRun run = Boot("", "open VLAN\nexpect \"Enter Configuration Menu\"\nexpect-not Nowhere\n");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("setup> open VLAN\n")) << run.out;
  SimRun failing = Boot("", "open VLAN\nexpect Nowhere\n");
  EXPECT_EQ(1, failing.status);
  EXPECT_NE(std::string::npos, failing.err.find("<stdin>:2: expect: the screen does not show \"Nowhere\""))
      << failing.err;
}

TEST_F(QunaSim, VlansAreKeptAcrossBootsWithTheSameState) {
  const std::string add = Write("add.setup",
                                "open VLAN\ngoto Enter\nset \"VLAN ID\" 100\nset Priority 3\npress \"Add VLAN\"\n"
                                "set \"VLAN ID\" 200\npress \"Add VLAN\"\n");
  ASSERT_EQ(0, Boot("--script " + add).status);
  const std::string look = Write("look.setup",
                                 "open VLAN\ngoto Enter\nexpect \"VLAN ID: 100, Priority:3\"\n"
                                 "expect \"VLAN ID: 200, Priority:0\"\ncheck \"VLAN ID: 100\" on\npress Remove\n");
  SimRun second = Boot("--script " + look);
  EXPECT_EQ(0, second.status) << second.err;
  EXPECT_NE(std::string::npos, second.out.find("VLANs kept from an earlier boot: 100, 200")) << second.out;
  SimRun third = Boot("--script " + Write("third.setup",
                                          "open VLAN\ngoto Enter\nexpect-not \"VLAN ID: 100\"\n"
                                          "expect \"VLAN ID: 200\"\n"));
  EXPECT_EQ(0, third.status) << third.err;
  // Another state folder starts without them.
  SimRun other = Sim("boot --host-modules --state " + Dir + "/other --script " + look);
  EXPECT_EQ(1, other.status);
}

TEST_F(QunaSim, AResetRebootsTheVmAndTheScriptGoesOn) {
  const std::string script = Write("reboot.setup",
                                   "open \"Driver Health Manager\"\npress Firmware\nexpect \"Setup Menu\"\n"
                                   "open \"Driver Health Manager\"\nexpect Firmware\n");
  SimRun run = Boot("--health Firmware:reboot --script " + script);
  EXPECT_EQ(0, run.status) << run.err;
  const size_t reset = run.out.find("ResetSystem(warm) by HealthManager from the setup menu: the VM resets\n");
  const size_t reboot = run.out.find("=== the VM reboots: boot 2 ===");
  const size_t next = run.out.find("setup> expect \"Setup Menu\"");
  ASSERT_NE(std::string::npos, reset) << run.out;
  ASSERT_NE(std::string::npos, reboot) << run.out;
  ASSERT_NE(std::string::npos, next) << run.out;
  EXPECT_LT(reset, reboot);
  EXPECT_LT(reboot, next);
  // The second boot ran PEI again.
  EXPECT_NE(std::string::npos, run.out.find("PEI module S3Wake", reboot)) << run.out;

  SimRun stopped = Boot("--no-reboot --health Firmware:reboot --script " + script);
  EXPECT_EQ(0, stopped.status) << stopped.err;
  EXPECT_NE(std::string::npos, stopped.out.find("the VM stops here (--no-reboot)")) << stopped.out;
  EXPECT_EQ(std::string::npos, stopped.out.find("boot 2")) << stopped.out;
  EXPECT_EQ(std::string::npos, stopped.out.find("setup> expect")) << stopped.out;
  // The lines the stop leaves are named, not dropped without a word.
  EXPECT_EQ("quna-sim boot: --no-reboot: " + script + " stops before line 3; it and the lines after it are not run\n",
            stopped.err);
}

TEST_F(QunaSim, TheJsonReportCoversTheWholeRun) {
  const std::string file = Write("kernel.img", "a kernel");
  const std::string script = Write("s.setup", "open \"Driver Health Manager\"\npress Firmware\nopen Nowhere\n");
  SimRun run = Boot("--json --tdx --measure " + file + ":2 --health Firmware:reboot --script " + script);
  EXPECT_EQ(1, run.status);
  ASSERT_EQ(run.out.size() - 1, run.out.find('\n')) << "one line";
  nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  EXPECT_EQ("EFI_SUCCESS", report["modules"][1]["status"]) << run.out;
  EXPECT_EQ("EFI_SUCCESS", report["measurements"].back()["status"]);
  EXPECT_EQ(3u, report["dxe"]["drivers"].size());
  EXPECT_EQ(true, report["replay_matches"]);
  EXPECT_EQ(4u, report["replayed"].size());
  ASSERT_EQ(2u, report["boots"].size());
  EXPECT_EQ("ResetSystem(warm) by HealthManager from the setup menu", report["boots"][0]["reset"]);
  // Each boot in full, the one that reset as well as the last.
  for (const nlohmann::json &boot : report["boots"]) {
    EXPECT_EQ(2u, boot["modules"].size()) << boot;
    EXPECT_EQ(3u, boot["dxe"]["drivers"].size()) << boot;
    EXPECT_FALSE(boot["dxe"]["log"].empty()) << boot;
  }
  EXPECT_EQ("failed", report["script"]["end"]);
  EXPECT_EQ(3, report["script"]["lines"]);
  EXPECT_NE(std::string::npos, report["script"]["output"].get<std::string>().find("setup> press Firmware"));
  ASSERT_EQ(1u, report["errors"].size()) << run.out;
  EXPECT_EQ(0u, report["errors"][0].get<std::string>().find(script + ":3: open: no form \"Nowhere\""));
  EXPECT_EQ(1, report["exit_status"]);
  EXPECT_NE(std::string::npos, run.err.find(script + ":3: open: no form \"Nowhere\"")) << run.err;
}

TEST_F(QunaSim, TheBootLogNamesWhatItShows) {
  SimRun run = Boot("--script " + Write("h.setup", "open Driver\nhelp Réseau\nexpect \"does not answer\"\n") +
                    " --health Réseau:failed --nic 52:54:00:00:00:01 --nic 52:54:00:00:00:02 --nic 52:54:00:00:00:03"
                    " --nic 52:54:00:00:00:04 --nic 52:54:00:00:00:05 --nic 52:54:00:00:00:06"
                    " --nic 52:54:00:00:00:07 --nic 52:54:00:00:00:08");
  EXPECT_EQ(0, run.status) << run.err;
  for (const char *text :
       {"PPI installed: EFI_PEI_S3_RESUME2_PPI (6D582DBC-DB85-4514-8FCC-5ADF6227B147)",
        "52:54:00:00:00:01 at PciRoot(0x0)/Pci(0x3,0x0)", "52:54:00:00:00:08 at PciRoot(0x0)/Pci(0xA,0x0)",
        "    Réseau    Device 0                      Failed.",
        // Its help: the state and the driver's message.
        "  Réseau Device 0: Failed. The device does not answer.\n"})
    EXPECT_NE(std::string::npos, run.out.find(text)) << text << "\n" << run.out;
}

// A driver image whose entry point asks for a warm reset at every boot.
std::vector<uint8_t> ResettingDriver() {
  std::vector<uint8_t> image = test_image::MinimalImage();
  const uint8_t code[] = {0x48, 0x83, 0xEC, 0x28,        // sub rsp, 40 (the home area)
                          0x48, 0x8B, 0x42, 0x58,        // mov rax, [rdx + 88]: the system table's runtime services
                          0x48, 0x8B, 0x40, 0x68,        // mov rax, [rax + 104]: ResetSystem
                          0xB9, 0x01, 0x00, 0x00, 0x00,  // mov ecx, EfiResetWarm
                          0x31, 0xD2,                    // xor edx, edx
                          0x45, 0x31, 0xC0,              // xor r8d, r8d
                          0x45, 0x31, 0xC9,              // xor r9d, r9d
                          0xFF, 0xD0,                    // call rax
                          0x48, 0x83, 0xC4, 0x28,        // add rsp, 40
                          0xC3};                         // ret
  memcpy(&image[0x200], code, sizeof code);
  test_image::Put32(image, test_image::kSections + 8, sizeof code);  // .text's virtual size
  return image;
}

TEST_F(QunaSim, ADriverThatResetsAtEveryBootStopsTheRun) {
  std::filesystem::create_directory(Dir + "/images");
  const std::vector<uint8_t> image = ResettingDriver();
  for (const char *name : {"VlanSetup.efi", "HealthManager.efi", "PlatformSetup.efi"})
    Write(std::string("images/") + name, std::string(image.begin(), image.end()));
  SimRun run = Sim("boot --state " + Dir + "/state --images " + Dir + "/images --script /dev/null");
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("ResetSystem(warm) by HealthManager while the drivers started")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("=== the VM reboots: boot 3 ===")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("boot 4")) << run.out;
  EXPECT_EQ(
      "quna-sim boot: DXE driver HealthManager reset the VM while the drivers started in 3 boots in a row; "
      "the VM stops here\n",
      run.err);
  // Resets that a person asks for in the setup menu are not counted.
  std::string script;
  for (const char *driver : {"Alpha", "Bravo", "Charlie"})
    script += "open \"Driver Health Manager\"\npress " + std::string(driver) + "\n";
  SimRun asked = Boot("--health Alpha:reboot --health Bravo:reboot --health Charlie:reboot --script " +
                      Write("three.setup", script + "expect \"Setup Menu\"\n"));
  EXPECT_EQ(0, asked.status) << asked.err;
  EXPECT_NE(std::string::npos, asked.out.find("=== the VM reboots: boot 4 ===")) << asked.out;
}

TEST_F(QunaSim, ABootWaitsForALockedStateAtMostItsWait) {
  // This test holds the folder's lock, as another boot would.
  std::filesystem::create_directory(Dir + "/state");
  const int lock = open((Dir + "/state/lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_LE(0, lock);
  ASSERT_EQ(0, flock(lock, LOCK_EX));
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ((ssize_t)pid.size(), write(lock, pid.data(), pid.size()));
  for (const char *wait : {"0", "1"}) {
    SimRun run = Boot(std::string("--wait ") + wait + " --script /dev/null");
    EXPECT_EQ(1, run.status) << wait;
    EXPECT_NE(std::string::npos, run.err.find("state folder " + Dir + "/state: in use by process " + pid)) << run.err;
  }
  close(lock);
  EXPECT_EQ(0, Boot("--wait 0 --script /dev/null").status);
}

TEST_F(QunaSim, JsonReadsPipedCommandsAsTheTextModeDoes) {
  SimRun run = Boot("--json", "open \"VLAN Configuration\"\nexpect \"Enter Configuration Menu\"\n");
  EXPECT_EQ(0, run.status) << run.err;
  nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  EXPECT_EQ("<stdin>", report["script"]["name"]);
  EXPECT_EQ(2, report["script"]["lines"]);
  EXPECT_EQ("done", report["script"]["end"]);
}

TEST_F(QunaSim, OptionsJoinedToTheirValues) {
  SimRun run = Boot("--chipset=i440fx --gop=800x600 --wait=86400 --script=/dev/null");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("quna-sim boot: i440fx host bridge")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("graphics output with 1 modes (800x600)")) << run.out;
}

TEST_F(QunaSim, TheBootLogHasNoNoise) {
  // A first boot commits a resolution, which the second publishes.
  const std::string commit = Write("commit.setup",
                                   "open \"QUNA Platform Configuration\"\n"
                                   "choose \"Change Preferred Resolution for Next Boot\" 800x600\n"
                                   "press \"Commit Changes and Exit\"\n");
  ASSERT_EQ(0, Boot("--script " + commit).status);
  SimRun run = Boot("--script /dev/null");
  EXPECT_EQ(0, run.status) << run.err;
  // An ordinary guest has no measurement registers to show.
  for (const char *absent : {"RTMR[", "event log ("}) EXPECT_EQ(std::string::npos, run.out.find(absent)) << absent;
  for (const char *present : {"configuration database: video horizontal resolution, token 42 = 800",
                              "configuration database: setup video vertical resolution, token 38 = 600",
                              "configuration database: resolution chosen in setup, token 54 = 1",
                              "form sets registered: \"Network Boot Driver Setup\", \"Driver Health Manager\" (2 form "
                              "sets), \"QUNA Platform Configuration\", \"VLAN Configuration\""})
    EXPECT_NE(std::string::npos, run.out.find(present)) << present << "\n" << run.out;
}

TEST_F(QunaSim, HelpAndVersion) {
  SimRun top = Sim("--help");
  EXPECT_EQ(0, top.status);
  for (const char *c : {"boot", "resume", "eventlog", "--version"}) EXPECT_NE(std::string::npos, top.out.find(c)) << c;
  SimRun boot = Sim("boot --help");
  EXPECT_EQ(0, boot.status);
  for (const char *o : {"--chipset", "--tdx", "--measure", "--event-log", "--json", "--nic", "--gop", "--health",
                        "--state", "--images", "--host-modules", "--script", "--line", "--quiet", "--no-reboot"})
    EXPECT_NE(std::string::npos, boot.out.find("\n  " + std::string(o) + " ")) << o;
  SimRun resume = Sim("resume --help");
  EXPECT_EQ(0, resume.status);
  for (const char *o : {"--smm", "--cpus", "--facs-version", "--vectors", "--missing", "--json"})
    EXPECT_NE(std::string::npos, resume.out.find("\n  " + std::string(o) + " ")) << o;
  // Columns: every option's text starts in the same column.
  size_t column = std::string::npos;
  std::istringstream lines(boot.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) != 0 || line.find("  ", 4) == std::string::npos) continue;
    const size_t text = line.find_first_not_of(' ', line.find("  ", 4));
    if (column == std::string::npos) column = text;
    EXPECT_EQ(column, text) << line;
  }
  EXPECT_EQ(boot.out, Sim("help boot").out);
  SimRun version = Sim("--version");
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.find("quna-sim ")) << version.out;
  for (const char *command : {"boot", "resume", "eventlog", "vars"})
    EXPECT_EQ(version.out, Sim(std::string(command) + " --version").out) << command;
  SimRun mistyped = Sim("bot");
  EXPECT_EQ(2, mistyped.status);
  EXPECT_EQ(0u, mistyped.err.find("quna-sim: no command `bot`; did you mean `boot`?\n")) << mistyped.err;
  // Too far from any command for a guess.
  EXPECT_EQ(0u, Sim("xyzzy").err.find("quna-sim: no command `xyzzy`\n"));
  // The objects the tests run are built: each is named by its hash.
  const char *build = std::getenv("QUNA_BUILD_DIR");
  if (build) {
    EXPECT_NE(std::string::npos, version.out.find("  S3Wake.so  sha256 ")) << version.out;
  }
}

}  // namespace
}  // namespace quna
