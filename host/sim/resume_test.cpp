// quna-sim resume end to end: the module object loaded for each boot, the
// JSON object of each path, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "host/sim/resume.h"

namespace {

// Reads the manifest by a relative path, so the test has to run in the directory that holds
// s3_wake. The object comes from under QUNA_BUILD_DIR, or from under build when that variable is
// unset.
quna::SimModule S3WakeModule() {
  std::string error;
  auto manifest = quna::ReadManifest("s3_wake", &error);
  // An ASSERT cannot be used in a function that returns a value. A missing manifest is recorded as
  // a failure here, and value_or then hands back an empty one so that the test can go on.
  EXPECT_TRUE(manifest) << error;
  const char *build = std::getenv("QUNA_BUILD_DIR");
  return {manifest.value_or(quna::ModuleManifest{}), std::string(build ? build : "build") + "/modules/S3Wake.so"};
}

struct Outcome {
  int status;
  std::string out, err;
};

// Each call has its own pair of streams, so a case sees the text of its own run alone.
Outcome Resume(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = quna::SimResume(args, S3WakeModule(), out, err);
  return {status, out.str(), err.str()};
}

// The options of a case as one line, so that a failure names its case.
std::string Joined(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

// The strings are compared whole, so the order of the members and even their spacing are part of
// what is checked.
TEST(SimResume, JsonOfEachPath) {
  const std::string kScriptDone = "\"88C9D306-0900-4EB5-8260-3E2DBEDA1F89\"";
  const std::string kEndOfPei = "\"605EA650-C65C-42E1-BA80-91A52AB618C6\"";
  const std::string kResumeComplete = "\"96F5296D-05F7-4F3C-8467-E456890E0CB5\"";
  const std::string kSmmDone = "\"8F9D4825-797D-48FC-8471-845025792EF6\"";
  // The resume boot's entry point offers the resume PPI again, first.
  const std::string kResumePpi = "\"6D582DBC-DB85-4514-8FCC-5ADF6227B147\"";
  const std::string kScript = "{\"type\": \"0x00000001\", \"value\": \"0x03031005\"}";
  const std::string kWake = "{\"type\": \"0x00000001\", \"value\": \"0x03031006\"}";
  // Each case pairs the arguments with the whole JSON object except its "ended" member, which the
  // loop adds.
  struct Case {
    std::vector<std::string> args;
    std::string json;
  } cases[] = {
      {{"--json"},
       "{\"os_entry\": \"64-bit\", \"halted\": false, \"status_codes\": [" + kScript + ", " + kWake + "], \"ppis\": [" +
           kResumePpi + ", " + kScriptDone + ", " + kEndOfPei + ", " + kResumeComplete +
           "], \"mm_messages\": [], \"smram\": {\"opened\": 0, \"closed\": 0, \"locked\": 0}, \"smis\": 0, "
           "\"mtrr_restored_cpus\": 0}\n"},
      {{"--json", "--smm", "--cpus", "4", "--chipset", "i440fx"},
       "{\"os_entry\": \"64-bit\", \"halted\": false, \"status_codes\": [" + kScript + ", " + kWake + "], \"ppis\": [" +
           kResumePpi + ", " + kSmmDone + ", " + kScriptDone + ", " + kEndOfPei + ", " + kResumeComplete +
           "], \"mm_messages\": [" + kSmmDone + ", " + kResumeComplete +
           "], \"smram\": {\"opened\": 2, \"closed\": 2, \"locked\": 2}, \"smis\": 2, \"mtrr_restored_cpus\": 4}\n"},
      {{"--json", "--facs-version", "1"},
       "{\"os_entry\": \"32-bit\", \"halted\": false, \"status_codes\": [" + kScript + ", " + kWake + "], \"ppis\": [" +
           kResumePpi + ", " + kScriptDone + ", " + kEndOfPei + ", " + kResumeComplete +
           "], \"mm_messages\": [], \"smram\": {\"opened\": 0, \"closed\": 0, \"locked\": 0}, \"smis\": 0, "
           "\"mtrr_restored_cpus\": 0}\n"},
      {{"--json", "--vectors", "none", "--script-fails"},
       "{\"os_entry\": \"none\", \"halted\": true, \"status_codes\": [" + kScript +
           ", {\"type\": \"0x40000002\", \"value\": \"0x03031003\"}, {\"type\": \"0x80000002\", \"value\": "
           "\"0x03031004\"}], \"ppis\": [" +
           kResumePpi + ", " + kScriptDone +
           "], \"mm_messages\": [], \"smram\": {\"opened\": 0, \"closed\": 0, \"locked\": 0}, \"smis\": 0, "
           "\"mtrr_restored_cpus\": 0}\n"},
      {{"--json", "--smm", "--missing", "executor-address"},
       "{\"os_entry\": \"none\", \"halted\": true, \"status_codes\": [{\"type\": \"0x80000002\", \"value\": "
       "\"0x03031005\"}], \"ppis\": [" +
           kResumePpi +
           "], \"mm_messages\": [], \"smram\": {\"opened\": 0, \"closed\": 0, \"locked\": "
           "0}, \"smis\": 0, \"mtrr_restored_cpus\": 0}\n"},
  };
  // With --smm and 4 processors the MTRR count has to be 4 and the SMM PPI comes before the
  // script's. When the executor address is missing, --smm leaves every SMRAM and SMI count at 0,
  // because the run halts first.
  for (const Case &c : cases) {
    SCOPED_TRACE(Joined(c.args));
    Outcome r = Resume(c.args);
    // A resume that never reaches the OS fails, and says how it ended.
    const bool entered = c.json.find("\"os_entry\": \"none\"") == std::string::npos;
    // The expected status is derived from the expected JSON: an os_entry of "none" means 1, any
    // other value means 0.
    EXPECT_EQ(entered ? 0 : 1, r.status) << r.err;
    const std::string ended = std::string(", \"ended\": \"") + (entered ? "OS entered" : "halted") + "\"}\n";
    // The expected text closes with a brace and a newline. Cutting those two characters reopens
    // the object, so {"smis": 0} and its newline become {"smis": 0, "ended": "halted"} and a
    // newline.
    EXPECT_EQ(c.json.substr(0, c.json.size() - 2) + ended, r.out);
  }
}

// Each line is looked for on its own, so the test says nothing about their order. The resume gets
// through the SMM work on both processors and still halts at the end.
TEST(SimResume, TextShowsThePathTaken) {
  Outcome r = Resume({"--smm", "--cpus", "2", "--vectors", "legacy-only", "--fail-alloc"});
  EXPECT_EQ(1, r.status) << r.err;  // it halts
  for (const char *line :
       {"SMRAM: open 0, open 1, open 2 refused,", "MTRRs restored on 2 of 2 processors", "SMI 0x000C4200 to APIC 1",
        "SMI 0x00004200 to APIC 0", "SMM resume code entered", "EFI_SW_PEI_EC_S3_RESUME_FAILED", "halted"})
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
  // Status 1 does not say why the run stopped, so the text must also be free of a machine fault.
  EXPECT_EQ(std::string::npos, r.out.find("machine fault")) << r.out;
  // Without SMM nothing restores the MTRRs, and the text says why.
  Outcome plain = Resume({"--cpus", "2"});
  EXPECT_NE(std::string::npos, plain.out.find("MTRRs: not restored, as on every resume without SMM")) << plain.out;
  EXPECT_EQ(std::string::npos, plain.out.find("MTRRs restored on")) << plain.out;
}

// A refusal has three marks: status 2, which sets it apart from the 1 of a halted run, nothing on
// the output stream, and a message with the command's prefix. The value 0x100000000 is one more
// than 32 bits can hold, and --chipset stands there without its value.
TEST(SimResume, RefusesWhatNoMachineHasAndBadOptions) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--tdx"},
                                                                             {"--tdx", "--smm"},
                                                                             {"--cpus", "0"},
                                                                             {"--vectors", "some"},
                                                                             {"--missing", "facs"},
                                                                             {"--chipset"},
                                                                             {"--facs-flags", "0x100000000"},
                                                                             {"--bogus"}}) {
    SCOPED_TRACE(Joined(args));
    Outcome r = Resume(args);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(std::string::npos, r.err.find("quna-sim resume: ")) << r.err;
  }
  // The loop looks for the prefix alone; this checks that the message also gives the reason.
  Outcome tdx = Resume({"--tdx"});
  EXPECT_NE(std::string::npos, tdx.err.find("a trust domain does not resume from S3")) << tdx.err;
}

}  // namespace
