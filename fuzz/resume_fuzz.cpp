// The S3 resume flow over a mutated FACS, resume context and SMM resume
// record: a normal boot saves the state, the input overwrites those records
// from their first byte on (bytes it does not give keep the saved values),
// and the resume runs to its end. Whatever the records hold, the resume must
// end through the machine's escape (a halt, a transfer, the OS) and do
// nothing a real machine would fault on. The FACS address in the context is
// kept inside the guest window, which is where firmware reads it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "host/devices/chipset.h"
#include "host/devices/s3_platform.h"
#include "s3_wake/s3_wake.h"

namespace {

using namespace quna;

constexpr size_t FacsBytes = 64;
constexpr size_t ContextBytes = S3_RESUME_CONTEXT_SIZE;
constexpr size_t SmmRecordBytes = sizeof(SmmResumeRecord);

void Overwrite(Machine &M, uint64_t Address, const uint8_t *&Data, size_t &Size, size_t Length) {
  size_t n = Size < Length ? Size : Length;
  if (n) M.WriteGuest(Address, Data, n);
  Data += n, Size -= n;
}

}  // namespace

// Byte 0: bit 0 an SMM platform, bits 1-2 the waking vectors, bit 3 the
// executor's real-mode routine, bit 4 a failing script, bit 5 the SMM
// record's signature, bit 6 two processors. Then the FACS (64 bytes), the
// saved resume context (its copy, which the resume restores in place) and
// the SMM resume record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Flags = Data[0];
  ++Data, --Size;
  ResumeSetup Setup;
  Setup.smm = Flags & 1;
  Setup.vectors = static_cast<WakeVectors>((Flags >> 1) & 3);
  Setup.real_mode_routine = Flags & 8;
  Setup.script_fails = Flags & 16;
  Setup.smm_signature = !(Flags & 32);

  MachineConfig Config;
  Config.cpu_count = (Flags & 64) ? 2 : 1;
  Config.smm = Setup.smm;
  auto M = std::make_unique<Machine>(Config);
  Chipset Q35(*M, ChipsetKind::Q35);
  {
    PeiCore Normal(*M);
    if (S3WakeEntryPoint(nullptr, Normal.services()) != EFI_SUCCESS) abort();
    SaveResumeState(*M, Setup);
  }
  EnterSleep(*M);

  Overwrite(*M, s3::kFacs, Data, Size, FacsBytes);
  Overwrite(*M, s3::kResumeContextCopy, Data, Size, ContextBytes);
  if (Setup.smm) Overwrite(*M, s3::kSmmRecord, Data, Size, SmmRecordBytes);
  uint64_t Facs = 0;
  M->ReadGuest(s3::kResumeContextCopy + offsetof(S3ResumeContext, Facs), &Facs, 8);
  if (Facs != 0 && (Facs < kLowWindowBase || Facs > kLowWindowEnd - FacsBytes)) {
    Facs = kLowWindowBase + Facs % (kLowWindowEnd - kLowWindowBase - FacsBytes);
    M->WriteGuest64(s3::kResumeContextCopy + offsetof(S3ResumeContext, Facs), Facs);
  }

  PeiCoreConfig ResumeConfig;
  ResumeConfig.boot_mode = BOOT_ON_S3_RESUME;
  PeiCore Core(*M, ResumeConfig);
  S3Platform Platform(*M, Core, Setup);
  if (S3WakeEntryPoint(nullptr, Core.services()) != EFI_SUCCESS) abort();
  ScenarioEnd End = Platform.Resume();
  if (!End.escaped) {
    fprintf(stderr, "the resume returned\n");
    abort();
  }
  for (const std::string &V : M->Violations()) {
    fprintf(stderr, "violation: %s\n", V.c_str());
    abort();
  }
  return 0;
}
