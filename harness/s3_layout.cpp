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
// hole, write-protected option-ROM ranges; 128 MiB of write-back RAM and the
// ROM write-protected in the variable ranges; MTRRs and fixed ranges enabled.
static const UINT32 FixedMtrrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
static const UINT64 SavedFixed[11] = {0x0606060606060606ULL, 0x0606060606060606ULL, 0,
                                      0x0505050505050505ULL, 0x0505050505050505ULL, 0x0505050505050505ULL,
                                      0x0505050505050505ULL, 0x0505050505050505ULL, 0x0505050505050505ULL,
                                      0x0505050505050505ULL, 0x0505050505050505ULL};
static const UINT64 SavedVariable[4] = {0x0000000000000006ULL, 0x000000FFF8000800ULL, 0x00000000FFFE0005ULL,
                                        0x000000FFFFFE0800ULL};
#define SAVED_DEF_TYPE 0xC00ULL
#define MTRR_VARIABLE_MSRS 16  // the emulator's processor has 8 variable pairs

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
  if (S.Vector == WakeVector::Bits32) {
    XVector = reinterpret_cast<UINT64>(LowWake32);
    Version = 1;  // 64-bit flags set, but only a version 2 FACS may wake in long mode
  }
  Put<UINT32>(S3_FACS + ACPI_FACS_WAKING_VECTOR_OFFSET, S.Vector == WakeVector::None ? 0 : Vector16);
  Put<UINT32>(S3_FACS + ACPI_FACS_FLAGS_OFFSET, ACPI_FACS_64BIT_WAKE_SUPPORTED_F);
  Put<UINT64>(S3_FACS + ACPI_FACS_X_WAKING_VECTOR_OFFSET, XVector);
  Facs[ACPI_FACS_VERSION_OFFSET] = Version;
  Put<UINT32>(S3_FACS + ACPI_FACS_OSPM_FLAGS_OFFSET, ACPI_FACS_OSPM_64BIT_WAKE_F);

  // The resume context and the executor's context are restored in place: their
  // homes hold rubbish until the resume copies the saved bytes back.
  FillBytes(At(S3_CONTEXT_COPY), S3_RESUME_CONTEXT_SIZE, 0x5A);
  Put<UINT64>(S3_CONTEXT_COPY + S3_RESUME_CONTEXT_FACS, S3_FACS);
  Put<UINT64>(S3_CONTEXT_COPY + S3_RESUME_CONTEXT_SCRIPT_STACK_BASE, HARNESS_SCRIPT_STACK);
  Put<UINT64>(S3_CONTEXT_COPY + S3_RESUME_CONTEXT_SCRIPT_STACK_SIZE, HARNESS_SCRIPT_STACK_SIZE);
  FillBytes(At(S3_CONTEXT_HOME), S3_RESUME_CONTEXT_SIZE, 0xEE);
  Put<UINT64>(S3_CONTEXT_ADDRESS_CELL, S3_CONTEXT_HOME);
  Put<UINT64>(S3_EXECUTOR_RECORD, reinterpret_cast<UINT64>(ExecutorEntry));
  Put<UINT64>(S3_EXECUTOR_ADDRESS_CELL, S3_EXECUTOR_RECORD);
  for (UINT32 i = 0; i < S3_EXECUTOR_CONTEXT_SIZE; ++i) static_cast<UINT8 *>(At(S3_EXECUTOR_CONTEXT_COPY))[i] = static_cast<UINT8>(i * 7 + 1);
  FillBytes(At(S3_EXECUTOR_CONTEXT_HOME), S3_EXECUTOR_CONTEXT_SIZE, 0xEE);

  UINT64 Mtrrs = S3_MTRRS;
  for (UINT32 i = 0; i < 11; ++i) Put<UINT64>(Mtrrs + 8 * i, SavedFixed[i]);
  for (UINT32 i = 0; i < 4; ++i) Put<UINT64>(Mtrrs + S3_SAVED_MTRR_VARIABLE + 8 * i, SavedVariable[i]);
  Put<UINT64>(Mtrrs + S3_SAVED_MTRR_DEF_TYPE, SAVED_DEF_TYPE);

  ClearBytes(At(S3_STORE_FIRST_RECORD), S3_STORE_RECORDS * sizeof(S3_STORE_RECORD));
  S3_STORE_RECORD *r = static_cast<S3_STORE_RECORD *>(At(S3_STORE_FIRST_RECORD));
  *r++ = {S3ResumeContextAddressGuid, S3_CONTEXT_ADDRESS_CELL, S3_CONTEXT_ADDRESS_CELL, S.DamagedStore ? 4U : 8U, 0};
  *r++ = {S3ResumeContextGuid, S3_CONTEXT_HOME, S3_CONTEXT_COPY, S3_RESUME_CONTEXT_SIZE, S3_STORE_RESTORE_IN_PLACE};
  *r++ = {ExecutorEntryAddressGuid, S3_EXECUTOR_ADDRESS_CELL, S3_EXECUTOR_ADDRESS_CELL, 8, 0};
  *r++ = {ExecutorContextGuid, S3_EXECUTOR_CONTEXT_HOME, S3_EXECUTOR_CONTEXT_COPY, S3_EXECUTOR_CONTEXT_SIZE, S3_STORE_RESTORE_IN_PLACE};
  if (S.SmmPath) {
    *r++ = {SavedMtrrStateGuid, S3_MTRRS, S3_MTRRS, S3_SAVED_MTRR_SIZE, 0};
    SmmLayOutRecord();
  }
  if (S.NoSignature) Put<UINT32>(S3_STORE_ADDRESS, 0);
  Say("layout: step=%a facs=0x%lx version=%d vector=0x%x x-vector=0x%lx context=0x%lx executor-record=0x%lx "
      "script-stack=0x%lx+0x%lx smm-path=%d damaged=%d no-signature=%d",
      S.Name, S3_FACS, Version, Get<UINT32>(S3_FACS + ACPI_FACS_WAKING_VECTOR_OFFSET), XVector, S3_CONTEXT_HOME,
      S3_EXECUTOR_RECORD, HARNESS_SCRIPT_STACK, HARNESS_SCRIPT_STACK_SIZE, S.SmmPath,
      S.DamagedStore, S.NoSignature);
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
  for (UINT32 i = 0; i < 11; ++i) Check(FixedMtrrs[i], SavedFixed[i]);
  for (UINT32 i = 0; i < MTRR_VARIABLE_MSRS; ++i) Check(0x200 + i, i < 4 ? SavedVariable[i] : 0);
  Check(0x2FF, SAVED_DEF_TYPE);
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
