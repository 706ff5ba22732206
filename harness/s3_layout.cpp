// What a platform's boot saves for an S3 resume, laid out at fixed addresses:
// the saved-state store's items (resume context, executor record and context,
// saved MTRRs), the FACS with the step's waking vectors, the SMM resume record.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"
#include "support/uefi/acpi.h"
#include "support/uefi/s3.h"

static UINT64 StoreHash(VOID) {
  UINT64 Hash = 0xCBF29CE484222325ULL;  // FNV-1a
  const UINT8 *p = reinterpret_cast<const UINT8 *>(S3_STORE_ADDRESS);
  for (UINT64 i = 0; i < S3_STORE_SIZE; ++i) Hash = (Hash ^ p[i]) * 0x100000001B3ULL;
  return Hash;
}

// The MTRRs as the boot saved them: write-back RAM, an uncached legacy video
// hole, write-protected option-ROM ranges in the fixed ranges. For the
// harness's own wakes 128 MiB of write-back RAM and the ROM write-protected
// in the variable ranges, the rest uncached; for an operating system all of
// memory write-back by default (Linux trims RAM that no write-back range
// covers), the ROM write-protected.
static const UINT32 FixedMtrrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
static const UINT64 SavedFixed[11] = {0x0606060606060606ULL, 0x0606060606060606ULL, 0,
                                      0x0505050505050505ULL, 0x0505050505050505ULL, 0x0505050505050505ULL,
                                      0x0505050505050505ULL, 0x0505050505050505ULL, 0x0505050505050505ULL,
                                      0x0505050505050505ULL, 0x0505050505050505ULL};
struct MtrrSet {
  UINT64 Variable[4];  // base, mask, base, mask
  UINT64 DefType;
};
static const MtrrSet HarnessMtrrs = {
    {0x0000000000000006ULL, 0x000000FFF8000800ULL, 0x00000000FFFE0005ULL, 0x000000FFFFFE0800ULL}, 0xC00};
static const MtrrSet OsMtrrs = {{0x00000000FFFE0005ULL, 0x000000FFFFFE0800ULL, 0, 0}, 0xC06};
#define MTRR_VARIABLE_MSRS 16  // the emulator's processor has 8 variable pairs

static void SaveMtrrs(const MtrrSet &Set) {
  ClearBytes(At(S3_MTRRS), S3_SAVED_MTRR_SIZE);
  for (UINT32 i = 0; i < 11; ++i) Put<UINT64>(S3_MTRRS + 8 * i, SavedFixed[i]);
  for (UINT32 i = 0; i < 4; ++i) Put<UINT64>(S3_MTRRS + S3_SAVED_MTRR_VARIABLE + 8 * i, Set.Variable[i]);
  Put<UINT64>(S3_MTRRS + S3_SAVED_MTRR_DEF_TYPE, Set.DefType);
}
void SaveMtrrsForOs(VOID) { SaveMtrrs(OsMtrrs); }
static UINT64 SavedFixedMtrr(UINT32 i) { return Get<UINT64>(S3_MTRRS + 8 * i); }
static UINT64 SavedVariableMtrr(UINT32 i) { return Get<UINT64>(S3_MTRRS + S3_SAVED_MTRR_VARIABLE + 8 * i); }
static UINT64 SavedDefType(VOID) { return Get<UINT64>(S3_MTRRS + S3_SAVED_MTRR_DEF_TYPE); }

// The default type goes last: the ranges change while the MTRRs are off.
VOID EFIAPI ProgramMtrrs(VOID *) {
  CpuWriteMsr(0x2FF, 0);
  for (UINT32 i = 0; i < 11; ++i) CpuWriteMsr(FixedMtrrs[i], SavedFixedMtrr(i));
  for (UINT32 i = 0; i < MTRR_VARIABLE_MSRS; ++i) CpuWriteMsr(0x200 + i, SavedVariableMtrr(i));
  CpuWriteMsr(0x2FF, SavedDefType());
}

// The saved state, the same for every kind of wake: the resume context names
// Facs and the boot-script stack; the executor's record and context (which
// names the boot script); the MTRRs; on the SMM path the SMM resume record.
// The harness's own wakes save the MTRR item only for the SMM path, whose
// resume restores it; an operating system's boot saves it on either path.
static void LayOutSaved(const Step &S, UINT64 Facs, const MtrrSet &Mtrrs, BOOLEAN MtrrItem) {
  // The resume context and the executor's context are restored in place: their
  // homes hold rubbish until the resume copies the saved bytes back.
  FillBytes(At(S3_CONTEXT_COPY), S3_RESUME_CONTEXT_SIZE, 0x5A);
  Put<UINT64>(S3_CONTEXT_COPY + S3_RESUME_CONTEXT_FACS, Facs);
  Put<UINT64>(S3_CONTEXT_COPY + S3_RESUME_CONTEXT_SCRIPT_STACK_BASE, HARNESS_SCRIPT_STACK);
  Put<UINT64>(S3_CONTEXT_COPY + S3_RESUME_CONTEXT_SCRIPT_STACK_SIZE, HARNESS_SCRIPT_STACK_SIZE);
  FillBytes(At(S3_CONTEXT_HOME), S3_RESUME_CONTEXT_SIZE, 0xEE);
  Put<UINT64>(S3_CONTEXT_ADDRESS_CELL, S3_CONTEXT_HOME);
  Put<UINT64>(S3_EXECUTOR_RECORD, reinterpret_cast<UINT64>(ExecutorEntry));
  Put<UINT64>(S3_EXECUTOR_ADDRESS_CELL, S3_EXECUTOR_RECORD);
  for (UINT32 i = 0; i < S3_EXECUTOR_CONTEXT_SIZE; ++i)
    static_cast<UINT8 *>(At(S3_EXECUTOR_CONTEXT_COPY))[i] = static_cast<UINT8>(i * 7 + 1);
  Put<UINT64>(S3_EXECUTOR_CONTEXT_COPY + EXECUTOR_CONTEXT_SCRIPT, HARNESS_BOOT_SCRIPT);
  FillBytes(At(S3_EXECUTOR_CONTEXT_HOME), S3_EXECUTOR_CONTEXT_SIZE, 0xEE);
  SaveMtrrs(Mtrrs);

  ClearBytes(At(S3_STORE_FIRST_RECORD), S3_STORE_RECORDS * sizeof(S3_STORE_RECORD));
  S3_STORE_RECORD *r = static_cast<S3_STORE_RECORD *>(At(S3_STORE_FIRST_RECORD));
  *r++ = {S3ResumeContextAddressGuid, S3_CONTEXT_ADDRESS_CELL, S3_CONTEXT_ADDRESS_CELL, S.DamagedStore ? 4U : 8U, 0};
  *r++ = {S3ResumeContextGuid, S3_CONTEXT_HOME, S3_CONTEXT_COPY, S3_RESUME_CONTEXT_SIZE, S3_STORE_RESTORE_IN_PLACE};
  *r++ = {ExecutorEntryAddressGuid, S3_EXECUTOR_ADDRESS_CELL, S3_EXECUTOR_ADDRESS_CELL, 8, 0};
  *r++ = {ExecutorContextGuid, S3_EXECUTOR_CONTEXT_HOME, S3_EXECUTOR_CONTEXT_COPY, S3_EXECUTOR_CONTEXT_SIZE,
          S3_STORE_RESTORE_IN_PLACE};
  if (MtrrItem) *r++ = {SavedMtrrStateGuid, S3_MTRRS, S3_MTRRS, S3_SAVED_MTRR_SIZE, 0};
  if (S.SmmPath) SmmLayOutRecord();
  if (S.NoSignature) Put<UINT32>(S3_STORE_ADDRESS, 0);
}

void LayOut(const Step &S) {
  ClearBytes(At(HARNESS_S3_AREA), 0x1000);
  // FACS: the vector the step wants, and a 32-bit one wherever it may be used.
  UINT8 *Facs = static_cast<UINT8 *>(At(S3_FACS));
  Put<UINT32>(S3_FACS + ACPI_FACS_SIGNATURE_OFFSET, ACPI_FACS_SIGNATURE);
  Put<UINT32>(S3_FACS + ACPI_FACS_LENGTH_OFFSET, 64);
  UINT32 Vector16 = static_cast<UINT32>(reinterpret_cast<UINT64>(LowWake16));
  UINT64 XVector = 0;
  UINT8 Version = 2;
  if (S.Vector == WakeVector::Bits64) XVector = reinterpret_cast<UINT64>(LowWake64);
  if (S.Vector == WakeVector::Bits32 || S.Vector == WakeVector::Fault32) {
    XVector = reinterpret_cast<UINT64>(S.Vector == WakeVector::Bits32 ? LowWake32 : LowFault32);
    Version = 1;  // 64-bit flags set, but only a version 2 FACS may wake in long mode
  }
  if (S.Vector == WakeVector::Fault16) Vector16 = static_cast<UINT32>(reinterpret_cast<UINT64>(LowWake16Guard));
  Put<UINT32>(S3_FACS + ACPI_FACS_WAKING_VECTOR_OFFSET, S.Vector == WakeVector::None ? 0 : Vector16);
  Put<UINT32>(S3_FACS + ACPI_FACS_FLAGS_OFFSET, ACPI_FACS_64BIT_WAKE_SUPPORTED_F);
  Put<UINT64>(S3_FACS + ACPI_FACS_X_WAKING_VECTOR_OFFSET, XVector);
  Facs[ACPI_FACS_VERSION_OFFSET] = Version;
  Put<UINT32>(S3_FACS + ACPI_FACS_OSPM_FLAGS_OFFSET, ACPI_FACS_OSPM_64BIT_WAKE_F);
  LayOutSaved(S, S3_FACS, HarnessMtrrs, S.SmmPath);
  Say("layout: step=%a facs=0x%lx version=%d vector=0x%x x-vector=0x%lx context=0x%lx executor-record=0x%lx "
      "script-stack=0x%lx+0x%lx smm-path=%d damaged=%d no-signature=%d",
      S.Name, S3_FACS, Version, Get<UINT32>(S3_FACS + ACPI_FACS_WAKING_VECTOR_OFFSET), XVector, S3_CONTEXT_HOME,
      S3_EXECUTOR_RECORD, HARNESS_SCRIPT_STACK, HARNESS_SCRIPT_STACK_SIZE, S.SmmPath, S.DamagedStore, S.NoSignature);
}

void LayOutForOs(const Step &S, UINT64 Facs) {
  ClearBytes(At(HARNESS_S3_AREA), 0x1000);
  LayOutSaved(S, Facs, OsMtrrs, TRUE);
  Say("layout: step=%a facs=0x%lx context=0x%lx executor-record=0x%lx script-stack=0x%lx+0x%lx script=0x%lx "
      "smm-path=%d",
      S.Name, Facs, S3_CONTEXT_HOME, S3_EXECUTOR_RECORD, HARNESS_SCRIPT_STACK, HARNESS_SCRIPT_STACK_SIZE,
      HARNESS_BOOT_SCRIPT, S.SmmPath);
}

// Both run on each processor (MP_PROCEDURE).
VOID EFIAPI CheckMtrrs(VOID *) {
  UINT32 Cpu = MpCurrentCpu();
  Say("mtrr: cpu=%d cap=0x%lx", Cpu, CpuReadMsr(0xFE));
  UINT32 Mismatched = 0, Checked = 0;
  auto Check = [&](UINT32 Msr, UINT64 Saved) {
    UINT64 Now = CpuReadMsr(Msr);
    ++Checked;
    if (Now != Saved) {
      ++Mismatched;
      Say("mtrr: cpu=%d msr=0x%x saved=0x%lx read=0x%lx", Cpu, Msr, Saved, Now);
    }
  };
  for (UINT32 i = 0; i < 11; ++i) Check(FixedMtrrs[i], SavedFixedMtrr(i));
  for (UINT32 i = 0; i < MTRR_VARIABLE_MSRS; ++i) Check(0x200 + i, SavedVariableMtrr(i));
  Check(0x2FF, SavedDefType());
  Say("mtrr: cpu=%d checked=%d mismatched=%d", Cpu, Checked, Mismatched);
}

VOID EFIAPI ClearMtrrs(VOID *) {
  CpuWriteMsr(0x2FF, 0);
  for (UINT32 Msr : FixedMtrrs) CpuWriteMsr(Msr, 0);
  for (UINT32 i = 0; i < MTRR_VARIABLE_MSRS; ++i) CpuWriteMsr(0x200 + i, 0);
}

// The signature's bytes stand outside the hash, so that writing it shows as
// the signature alone.
UINT64 StoreHashWithoutSignature(VOID) {
  UINT32 Signature = Get<UINT32>(S3_STORE_ADDRESS);
  Put<UINT32>(S3_STORE_ADDRESS, 0);
  UINT64 Hash = StoreHash();
  Put<UINT32>(S3_STORE_ADDRESS, Signature);
  return Hash;
}

void ReportStore(const CHAR8 *When, UINT64 HashBefore) {
  Say("store: when=%a signature=0x%08x other-bytes=%a", When, Get<UINT32>(S3_STORE_ADDRESS),
      StoreHashWithoutSignature() == HashBefore ? "unchanged" : "changed");
}

UINT32 StoreSignature(VOID) { return Get<UINT32>(S3_STORE_ADDRESS); }
