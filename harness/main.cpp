// The harness's boots. A cold boot checks what the PEI modules do to the
// chipset, lays out what a platform's boot saves for an S3 resume and puts
// the machine to sleep. Each wake is a resume: the modules run again, and the
// harness either calls the resume PPI (the waking vector then records how it
// was entered and sleeps again) or reports what the last waking vector
// recorded and arms the next step of its plan.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"
#include "support/uefi/acpi.h"
#include "support/uefi/s3.h"

#define CYCLE_MAGIC 0x4E524851U  // "QHRN"
#define PHASE_ARMED 1
#define PHASE_RECORDED 2  // written by the waking vectors in boot.S
#define PHASE_RESUMING 3
#define CMOS_SHUTDOWN_STATUS 0x0F
#define CMOS_S3_RESUME 0xFE
#define PM1_STS_WAK 0x8000
#define PM_TIMER_OFFSET 8

struct CycleRecord {
  UINT32 Magic, Step, Phase, PmBase, WakeMode, Unused;
  UINT64 Cr0, Cr4, Efer, Cs, Sp, Ss, Arg1, Arg2, Return;
};
static_assert(offsetof(CycleRecord, Step) == RECORD_STEP && offsetof(CycleRecord, Phase) == RECORD_PHASE &&
                  offsetof(CycleRecord, PmBase) == RECORD_PM_BASE &&
                  offsetof(CycleRecord, WakeMode) == RECORD_WAKE_MODE && offsetof(CycleRecord, Cr0) == RECORD_CR0 &&
                  offsetof(CycleRecord, Cr4) == RECORD_CR4 && offsetof(CycleRecord, Efer) == RECORD_EFER &&
                  offsetof(CycleRecord, Cs) == RECORD_CS && offsetof(CycleRecord, Sp) == RECORD_SP &&
                  offsetof(CycleRecord, Ss) == RECORD_SS && offsetof(CycleRecord, Arg1) == RECORD_ARG1 &&
                  offsetof(CycleRecord, Arg2) == RECORD_ARG2 && offsetof(CycleRecord, Return) == RECORD_RETURN &&
                  sizeof(CycleRecord) == RECORD_SIZE,
              "the layout boot.S writes");
static CycleRecord *Record(VOID) { return reinterpret_cast<CycleRecord *>(HARNESS_RECORD); }

// ---------------------------------------------------------------------------
// The plans: which resumes one run of the emulator goes through.

enum class WakeVector { Bits64, Bits32, Bits16, None };
struct Step {
  const CHAR8 *Name;
  WakeVector Vector;
  BOOLEAN SmmPath;       // SMRAM HOB, MM access and MP services: the MTRRs are restored
  UINT64 ScriptStatus;   // what the executor stand-in reports
  BOOLEAN DamagedStore;  // the resume context's address item is cut short
  UINT32 PoolLeft;       // bytes left in the pool for the resume; 0: all of it
  BOOLEAN NoSignature;   // the store keeps its records but has lost its signature
};
struct Plan {
  const CHAR8 *Name;
  const Step *Steps;
  UINT32 Count;
  BOOLEAN Faults;  // an invalid opcode after the cold boot's checks, to show the exception report
};
static const Step CycleSteps[] = {
    {"wake64", WakeVector::Bits64, TRUE, 0, FALSE, 0, FALSE},
    {"wake32", WakeVector::Bits32, FALSE, 1, FALSE, 0, FALSE},
    // The return context (44 bytes) fits the pool exactly.
    {"wake16", WakeVector::Bits16, FALSE, 0, FALSE, 44, FALSE},
};
static const Step NoVectorSteps[] = {{"no-vector", WakeVector::None, FALSE, 0, FALSE, 0, FALSE}};
static const Step DamagedSteps[] = {{"damaged", WakeVector::Bits64, FALSE, 0, TRUE, 0, FALSE}};
// One byte short of the return context.
static const Step NoPoolSteps[] = {{"no-pool", WakeVector::Bits64, FALSE, 0, FALSE, 43, FALSE}};
// Records without the store's signature were not preserved: nothing to resume.
static const Step NoSignatureSteps[] = {{"no-signature", WakeVector::Bits64, FALSE, 0, FALSE, 0, TRUE}};
static const Plan Plans[] = {
    {"cycle", CycleSteps, 3, FALSE},
    {"no-vector", NoVectorSteps, 1, FALSE},
    {"damaged", DamagedSteps, 1, FALSE},
    {"no-pool", NoPoolSteps, 1, FALSE},
    {"no-signature", NoSignatureSteps, 1, FALSE},
    {"checks", nullptr, 0, FALSE},
    {"exception", nullptr, 0, TRUE},
};

static const Plan &ReadPlan(VOID) {
  CHAR8 Name[32] = {};
  UINT16 Selector = 0;
  UINT32 Size = FwCfgFind("opt/quna/plan", &Selector);
  if (Size == 0 || Size >= sizeof(Name)) Fail("plan: no fw_cfg file opt/quna/plan");
  FwCfgRead(Selector, Name, Size);
  for (const Plan &p : Plans)
    if (NarrowCompareBounded(p.Name, Name, sizeof(Name)) == 0) return p;
  Fail("plan: unknown plan %a", Name);
}

// ---------------------------------------------------------------------------
// The chipset's ACPI PM block, read back through PCI configuration space.

struct Chipset {
  const CHAR8 *Name;
  UINT16 DeviceId;
  UINT8 Device, Function, BaseRegister, EnableRegister, EnableBit;
  UINT32 BaseMask;
};
static const Chipset Chipsets[] = {
    {"i440fx", 0x1237, 1, 3, 0x40, 0x80, 0x01, 0xFFC0},
    {"q35", 0x29C0, 0x1F, 0, 0x40, 0x44, 0x80, 0xFF80},
};

static const Chipset &FindChipset(VOID) {
  UINT16 Id = static_cast<UINT16>(PciRead32(0, 0, 0, 0) >> 16);
  for (const Chipset &c : Chipsets)
    if (c.DeviceId == Id) return c;
  Fail("chipset: host bridge 0x%04x is neither 440FX nor Q35", Id);
}

static UINT8 EnableRegister(const Chipset &c) {
  return static_cast<UINT8>(PciRead32(0, c.Device, c.Function, c.EnableRegister) >> ((c.EnableRegister & 3) * 8));
}

static void ReportPm(const Chipset &c, const CHAR8 *When) {
  Say("pm: when=%a chipset=%a base-reg=0x%08x enable-reg=0x%02x", When, c.Name,
      PciRead32(0, c.Device, c.Function, c.BaseRegister), EnableRegister(c));
}

// The PM base the modules programmed, or 0 when the block is not decoded.
static UINT16 PmBase(const Chipset &c) {
  if ((EnableRegister(c) & c.EnableBit) == 0) return 0;
  return static_cast<UINT16>(PciRead32(0, c.Device, c.Function, c.BaseRegister) & c.BaseMask);
}

// ---------------------------------------------------------------------------
// The saved-state store at its fixed address, and what the boot saves.

#define STORE_ADDRESS 0x806000ULL
#define STORE_SIZE 0x1000ULL
#define STORE_FIRST_RECORD 0x80600CULL
#define STORE_RECORDS 92

struct __attribute__((packed)) StoreRecord {
  EFI_GUID Guid;
  UINT64 Home, Copy;
  UINT32 Length;
  UINT64 Attributes;
};
static_assert(sizeof(StoreRecord) == 44, "the store's record");

// The saved items' names, as the code that fills the store writes them.
static const EFI_GUID ContextAddressGuid = {0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
static const EFI_GUID ContextGuid = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
static const EFI_GUID ExecutorAddressGuid = {0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xEE, 0xDB}};
static const EFI_GUID ExecutorContextGuid = {0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};
static const EFI_GUID MtrrStateGuid = {0xD77BAA84, 0xB332, 0x4463, {0x9F, 0x1D, 0xCE, 0x81, 0x00, 0xFE, 0x7F, 0x35}};

// Where the saved things live (HARNESS_S3_AREA).
#define S3_FACS (HARNESS_S3_AREA + 0x000)
#define S3_CONTEXT_HOME (HARNESS_S3_AREA + 0x100)
#define S3_CONTEXT_COPY (HARNESS_S3_AREA + 0x140)
#define S3_CONTEXT_SIZE 40
#define S3_CONTEXT_ADDRESS_CELL (HARNESS_S3_AREA + 0x200)
#define S3_EXECUTOR_RECORD (HARNESS_S3_AREA + 0x300)
#define S3_EXECUTOR_ADDRESS_CELL (HARNESS_S3_AREA + 0x308)
#define S3_EXECUTOR_CONTEXT_HOME (HARNESS_S3_AREA + 0x400)
#define S3_EXECUTOR_CONTEXT_COPY (HARNESS_S3_AREA + 0x440)
#define S3_EXECUTOR_CONTEXT_SIZE 32
#define S3_SMM_RECORD (HARNESS_S3_AREA + 0x500)
#define S3_SMM_RECORD_SIZE 90
#define S3_MTRRS (HARNESS_S3_AREA + 0x600)
#define S3_MTRRS_SIZE 608

static UINT64 StoreHash(VOID) {
  UINT64 Hash = 0xCBF29CE484222325ULL;  // FNV-1a
  const UINT8 *p = reinterpret_cast<const UINT8 *>(STORE_ADDRESS);
  for (UINT64 i = 0; i < STORE_SIZE; ++i) Hash = (Hash ^ p[i]) * 0x100000001B3ULL;
  return Hash;
}

template <typename T> static void Put(UINT64 Address, T Value) {
  CopyBytes(reinterpret_cast<VOID *>(Address), &Value, sizeof(Value));
}
template <typename T> static T Get(UINT64 Address) {
  T Value;
  CopyBytes(&Value, reinterpret_cast<const VOID *>(Address), sizeof(Value));
  return Value;
}
static VOID *At(UINT64 Address) { return reinterpret_cast<VOID *>(Address); }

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

static void LayOut(const Step &S) {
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
  FillBytes(At(S3_CONTEXT_COPY), S3_CONTEXT_SIZE, 0x5A);
  Put<UINT64>(S3_CONTEXT_COPY + 0, S3_FACS);
  Put<UINT64>(S3_CONTEXT_COPY + 24, HARNESS_SCRIPT_STACK);
  Put<UINT64>(S3_CONTEXT_COPY + 32, HARNESS_SCRIPT_STACK_SIZE);
  FillBytes(At(S3_CONTEXT_HOME), S3_CONTEXT_SIZE, 0xEE);
  Put<UINT64>(S3_CONTEXT_ADDRESS_CELL, S3_CONTEXT_HOME);
  Put<UINT64>(S3_EXECUTOR_RECORD, reinterpret_cast<UINT64>(ExecutorEntry));
  Put<UINT64>(S3_EXECUTOR_ADDRESS_CELL, S3_EXECUTOR_RECORD);
  for (UINT32 i = 0; i < S3_EXECUTOR_CONTEXT_SIZE; ++i) static_cast<UINT8 *>(At(S3_EXECUTOR_CONTEXT_COPY))[i] = static_cast<UINT8>(i * 7 + 1);
  FillBytes(At(S3_EXECUTOR_CONTEXT_HOME), S3_EXECUTOR_CONTEXT_SIZE, 0xEE);
  Put<UINT64>(S3_SMM_RECORD, 0x34365F4D4D534F4EULL);  // "NOSMM_64": no SMM resume code to enter

  UINT64 Mtrrs = S3_MTRRS;
  for (UINT32 i = 0; i < 11; ++i) Put<UINT64>(Mtrrs + 8 * i, SavedFixed[i]);
  for (UINT32 i = 0; i < 4; ++i) Put<UINT64>(Mtrrs + 88 + 8 * i, SavedVariable[i]);
  Put<UINT64>(Mtrrs + 600, SAVED_DEF_TYPE);

  ClearBytes(At(STORE_FIRST_RECORD), STORE_RECORDS * sizeof(StoreRecord));
  StoreRecord *r = static_cast<StoreRecord *>(At(STORE_FIRST_RECORD));
  *r++ = {ContextAddressGuid, S3_CONTEXT_ADDRESS_CELL, S3_CONTEXT_ADDRESS_CELL, S.DamagedStore ? 4U : 8U, 0};
  *r++ = {ContextGuid, S3_CONTEXT_HOME, S3_CONTEXT_COPY, S3_CONTEXT_SIZE, 1};
  *r++ = {ExecutorAddressGuid, S3_EXECUTOR_ADDRESS_CELL, S3_EXECUTOR_ADDRESS_CELL, 8, 0};
  *r++ = {ExecutorContextGuid, S3_EXECUTOR_CONTEXT_HOME, S3_EXECUTOR_CONTEXT_COPY, S3_EXECUTOR_CONTEXT_SIZE, 1};
  if (S.SmmPath) *r++ = {MtrrStateGuid, S3_MTRRS, S3_MTRRS, S3_MTRRS_SIZE, 0};
  if (S.NoSignature) Put<UINT32>(STORE_ADDRESS, 0);
  Say("layout: step=%a facs=0x%lx version=%d vector=0x%x x-vector=0x%lx context=0x%lx executor-record=0x%lx "
      "script-stack=0x%lx+0x%lx smm-path=%d damaged=%d no-signature=%d",
      S.Name, S3_FACS, Version, Get<UINT32>(S3_FACS + ACPI_FACS_WAKING_VECTOR_OFFSET), XVector, S3_CONTEXT_HOME,
      S3_EXECUTOR_RECORD, HARNESS_SCRIPT_STACK, HARNESS_SCRIPT_STACK_SIZE, S.SmmPath,
      S.DamagedStore, S.NoSignature);
}

// ---------------------------------------------------------------------------
// The platform's PPIs on the SMM path: MM access (one SMRAM region) and the
// multiprocessor services (this machine has one processor).

static EFI_STATUS MmAccess(const CHAR8 *What, UINTN Index) {
  EFI_STATUS Status = Index == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  Say("mm-access: %a index=%d status=%r", What, Index, Status);
  return Status;
}
static EFI_STATUS EFIAPI MmOpen(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN Index) {
  return MmAccess("open", Index);
}
static EFI_STATUS EFIAPI MmClose(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN Index) {
  return MmAccess("close", Index);
}
static EFI_STATUS EFIAPI MmLock(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN Index) {
  return MmAccess("lock", Index);
}
static EFI_STATUS EFIAPI MmCapabilities(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN *,
                                        EFI_SMRAM_DESCRIPTOR *) {
  Fail("mm-access: unexpected call of GetCapabilities");
}
static EFI_PEI_MM_ACCESS_PPI MmAccessPpi = {MmOpen, MmClose, MmLock, MmCapabilities, FALSE, FALSE};

static EFI_STATUS EFIAPI MpUnused(MP_SERVICES_PPI *) { Fail("mp: unexpected call of a member other than the eighth"); }
static EFI_STATUS EFIAPI MpRunOnAllCpus(MP_SERVICES_PPI *, MP_PROCEDURE Procedure, UINTN Timeout, VOID *Argument) {
  const LoadedImage *Image = ImageAt(reinterpret_cast<UINT64>(Procedure));
  Say("mp: run-on-all-cpus procedure-image=%a timeout=%d argument=0x%lx", Image != nullptr ? Image->Name : "none",
      Timeout, reinterpret_cast<UINT64>(Argument));
  Procedure(Argument);
  return EFI_SUCCESS;
}
static MP_SERVICES_PPI MpPpi = {MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpUnused, MpRunOnAllCpus};

static EFI_PEI_PPI_DESCRIPTOR PlatformPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID *>(&EfiPeiMmAccessPpiGuid), &MmAccessPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&MpServicesPpiGuid),
     &MpPpi},
};

// ---------------------------------------------------------------------------
// The boot-script executor stand-in and what it checks of the resume so far.

static const Step *Current;

static const CHAR8 *ImageName(UINT64 Address) {
  const LoadedImage *Image = ImageAt(Address);
  return Image != nullptr ? Image->Name : "none";
}

static void CheckMtrrs(VOID) {
  Say("mtrr: cap=0x%lx", CpuReadMsr(0xFE));
  UINT32 Mismatched = 0, Checked = 0;
  auto Check = [&](UINT32 Msr, UINT64 Saved) {
    UINT64 Now = CpuReadMsr(Msr);
    ++Checked;
    if (Now != Saved) {
      ++Mismatched;
      Say("mtrr: msr=0x%x saved=0x%lx read=0x%lx", Msr, Saved, Now);
    }
  };
  for (UINT32 i = 0; i < 11; ++i) Check(FixedMtrrs[i], SavedFixed[i]);
  for (UINT32 i = 0; i < MTRR_VARIABLE_MSRS; ++i) Check(0x200 + i, i < 4 ? SavedVariable[i] : 0);
  Check(0x2FF, SAVED_DEF_TYPE);
  Say("mtrr: checked=%d mismatched=%d", Checked, Mismatched);
}

static void ClearMtrrs(VOID) {
  CpuWriteMsr(0x2FF, 0);
  for (UINT32 Msr : FixedMtrrs) CpuWriteMsr(Msr, 0);
  for (UINT32 i = 0; i < MTRR_VARIABLE_MSRS; ++i) CpuWriteMsr(0x200 + i, 0);
}

extern "C" VOID EFIAPI ExecutorStandIn(UINT64 Context1, UINT64 Context2, UINT64 EntryRsp) {
  Say("executor: context1=0x%lx context2=0x%lx rsp=0x%lx stack-top=0x%lx", Context1, Context2, EntryRsp,
      (HARNESS_SCRIPT_STACK + HARNESS_SCRIPT_STACK_SIZE) & ~0xFULL);
  UINT64 Entry = Get<UINT64>(Context2 + 10), Stack = Get<UINT64>(Context2 + 18);
  Say("return-context: cs=0x%x entry-image=%a stack=0x%lx idt-limit=0x%x idt-base=0x%lx", Get<UINT16>(Context2),
      ImageName(Entry), Stack, Get<UINT16>(Context2 + 34), Get<UINT64>(Context2 + 36));
  IA32_DESCRIPTOR Gdtr, Idtr;
  CpuReadGdtr(&Gdtr);
  CpuReadIdtr(&Idtr);
  Say("executor: gdt-limit=0x%x gdt-image=%a idt-base=0x%lx cs=0x%x", Gdtr.Limit, ImageName(Gdtr.Base), Idtr.Base,
      CpuReadCs());
  Say("restore: resume-context=%a executor-context=%a",
      CompareBytes(At(S3_CONTEXT_HOME), At(S3_CONTEXT_COPY), S3_CONTEXT_SIZE) == 0 ? "restored" : "not-restored",
      CompareBytes(At(S3_EXECUTOR_CONTEXT_HOME), At(S3_EXECUTOR_CONTEXT_COPY), S3_EXECUTOR_CONTEXT_SIZE) == 0
          ? "restored"
          : "not-restored");
  if (Current->SmmPath) {
    CheckMtrrs();
    Say("smi: count=%d", Get<UINT32>(HARNESS_SMI_COUNT));
    Say("smm-record: return-cs=0x%x return-entry-image=%a context1=0x%lx context2=0x%lx stack=0x%lx",
        Get<UINT16>(S3_SMM_RECORD + 56), ImageName(Get<UINT64>(S3_SMM_RECORD + 58)),
        Get<UINT64>(S3_SMM_RECORD + 66), Get<UINT64>(S3_SMM_RECORD + 74), Get<UINT64>(S3_SMM_RECORD + 82));
  }
  Put<UINT64>(Context2 + 2, Current->ScriptStatus);
  Put<UINT64>(Context2 + 26, reinterpret_cast<UINT64>(HarnessRealModeTransfer));
  Say("executor: script-status=%d returns", Current->ScriptStatus);
  HarnessReturnThrough(Entry, Context1, Context2, Stack);
}

extern "C" [[noreturn]] void HarnessWakeReturned(VOID) { Fail("wake: the resume came back to the executor"); }

// ---------------------------------------------------------------------------

struct Modules {
  LoadedImage TdMeasure, S3Wake;
};

static void RunEntries(const Modules &m, UINT32 Run) {
  const LoadedImage *Order[] = {&m.TdMeasure, &m.S3Wake};
  for (const LoadedImage *Image : Order) {
    ServicesCaller(Image->Name);
    UINTN Before = ServicesInstalledBy(Image->Name);
    auto Entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(Image->Entry);
    EFI_STATUS Status = Entry(nullptr, ServicesPointer());
    ServicesCaller("harness");
    Say("entry: image=%a run=%d status=0x%lx installed=%d", Image->Name, Run, Status,
        ServicesInstalledBy(Image->Name) - Before);
  }
}

// The signature's bytes stand outside the hash, so that writing it shows as
// the signature alone.
static UINT64 StoreHashWithoutSignature(VOID) {
  UINT32 Signature = Get<UINT32>(STORE_ADDRESS);
  Put<UINT32>(STORE_ADDRESS, 0);
  UINT64 Hash = StoreHash();
  Put<UINT32>(STORE_ADDRESS, Signature);
  return Hash;
}

static void ReportStore(const CHAR8 *When, UINT64 HashBefore) {
  Say("store: when=%a signature=0x%08x other-bytes=%a", When, Get<UINT32>(STORE_ADDRESS),
      StoreHashWithoutSignature() == HashBefore ? "unchanged" : "changed");
}

// The cold boot's own checks: the PM timer counts, and a second run of both
// entry points changes neither the PM block nor the saved state.
static void ColdBootChecks(const Chipset &C, const Modules &M, UINT16 Base) {
  UINT32 First = CpuIoRead32(static_cast<UINT16>(Base + PM_TIMER_OFFSET));
  for (UINT32 i = 0; i < 100000; ++i) CpuPause();
  UINT32 Second = CpuIoRead32(static_cast<UINT16>(Base + PM_TIMER_OFFSET));
  Say("pm-timer: port=0x%x first=0x%08x second=0x%08x", Base + PM_TIMER_OFFSET, First, Second);
  UINT64 Hash = StoreHashWithoutSignature();
  RunEntries(M, 2);
  ReportPm(C, "after-2");
  ReportStore("after-2", Hash);
}

// Lays out the plan's next step and sleeps; the wake resumes it.
[[noreturn]] static void ArmOrFinish(const Plan &P, CycleRecord *R, UINT16 Base) {
  if (R->Step == P.Count) {
    Say("harness: done");
    Exit(EXIT_PASSED);
  }
  LayOut(P.Steps[R->Step]);
  R->Phase = PHASE_ARMED;
  Sleep(Base);
}

[[noreturn]] static void Resume(const Step &S) {
  if (S.SmmPath) {
    CopyBytes(At(HARNESS_SMI_ENTRY), SmiHandler, static_cast<UINTN>(SmiHandlerEnd - SmiHandler));
    Put<UINT32>(HARNESS_SMI_COUNT, 0);
    ClearMtrrs();
  }
  auto *Ppi = static_cast<EFI_PEI_S3_RESUME2_PPI *>(ServicesLocate(EfiPeiS3Resume2PpiGuid));
  if (Ppi == nullptr) Fail("resume: no S3 resume PPI");
  if (S.PoolLeft != 0) ServicesLimitPool(S.PoolLeft);
  Say("resume: step=%a pool-left=%d calls S3RestoreConfig2", S.Name, S.PoolLeft);
  ServicesCaller("S3Wake");
  EFI_STATUS Status = Ppi->S3RestoreConfig2(Ppi);
  Fail("resume: S3RestoreConfig2 returned 0x%lx", Status);
}

extern "C" [[noreturn]] void HarnessMain(VOID) {
  CycleRecord *R = Record();
  UINT8 Shutdown = CmosRead(CMOS_SHUTDOWN_STATUS);
  BOOLEAN Resumed = Shutdown == CMOS_S3_RESUME;
  Say("harness: boot=%a cmos-0f=0x%02x", Resumed ? "resume" : "cold", Shutdown);
  const Plan &P = ReadPlan();
  if (!Resumed) {
    ClearBytes(R, sizeof(*R));
    R->Magic = CYCLE_MAGIC;
  } else {
    if (R->Magic != CYCLE_MAGIC) Fail("resume: no cycle record");
    if (R->Step >= P.Count) Fail("resume: step %d of a plan of %d", R->Step, P.Count);
    CmosWrite(CMOS_SHUTDOWN_STATUS, 0);  // a later reset is no resume
  }
  const Step *S = Resumed ? &P.Steps[R->Step] : nullptr;
  Current = S;
  BOOLEAN Resuming = Resumed && R->Phase == PHASE_ARMED;

  ServicesInit({static_cast<BOOLEAN>(Resuming && S->SmmPath), S3_SMM_RECORD});
  IdtInit(reinterpret_cast<UINT64>(ServicesPointer()));
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  UINT64 Fpu = HarnessReadFpuControl();
  Say("harness: plan=%a idt-base=0x%lx services=0x%lx cr0=0x%lx cr4=0x%lx fcw=0x%x mxcsr=0x%x df=%d", P.Name,
      Idtr.Base, reinterpret_cast<UINT64>(*ServicesPointer()), CpuReadCr0(), CpuReadCr4(),
      static_cast<UINT32>(Fpu >> 32) & 0xFFFF, static_cast<UINT32>(Fpu), static_cast<UINT32>(Fpu >> 63));
  if (Resuming && S->SmmPath) ServicesInstall(PlatformPpis);

  // What TdMeasure's probe of a trust domain sees of this processor.
  UINT32 Leaf0[4], Leaf1[4];
  CpuCpuid(0, 0, Leaf0);
  CpuCpuid(1, 0, Leaf1);
  CHAR8 Vendor[13] = {};
  CopyBytes(Vendor, &Leaf0[1], 4);
  CopyBytes(Vendor + 4, &Leaf0[3], 4);
  CopyBytes(Vendor + 8, &Leaf0[2], 4);
  Say("cpu: vendor=%a max-leaf=0x%x family=0x%x hypervisor=%d", Vendor, Leaf0[0], (Leaf1[0] >> 8) & 0xF,
      Leaf1[2] >> 31);

  // Every boot, as a PEI core would: both modules, then what they left.
  const Chipset &C = FindChipset();
  ReportPm(C, "before");
  Modules M = {LoadImage("TdMeasure", HARNESS_IMAGE_SLOTS),
               LoadImage("S3Wake", HARNESS_IMAGE_SLOTS + HARNESS_IMAGE_SLOT_SIZE)};
  UINT64 Hash = StoreHashWithoutSignature();
  Say("store: when=before signature=0x%08x", Get<UINT32>(STORE_ADDRESS));
  RunEntries(M, 1);
  ReportPm(C, "after-1");
  ReportStore("after-1", Hash);
  UINT16 Base = PmBase(C);
  if (Base == 0) Fail("pm: the block is not decoded after the entry points");
  R->PmBase = Base;
  Say("pm1: sts=0x%04x wak-sts=%d", CpuIoRead16(Base), (CpuIoRead16(Base) & PM1_STS_WAK) != 0);
  Say("ppi: s3-resume=%a", ServicesLocate(EfiPeiS3Resume2PpiGuid) != nullptr ? "found" : "missing");

  if (!Resumed) {
    ColdBootChecks(C, M, Base);
    if (P.Faults) HarnessInvalidOpcode();
    ArmOrFinish(P, R, Base);
  }
  if (R->Phase == PHASE_RECORDED) {
    Say("wake: step=%a mode=%d cr0=0x%lx cr4=0x%lx efer=0x%lx cs=0x%lx ss=0x%lx sp=0x%lx arg1=0x%lx arg2=0x%lx "
        "return=0x%lx",
        S->Name, R->WakeMode, R->Cr0, R->Cr4, R->Efer, R->Cs, R->Ss, R->Sp, R->Arg1, R->Arg2, R->Return);
    ClearBytes(&R->WakeMode, sizeof(*R) - offsetof(CycleRecord, WakeMode));
    ++R->Step;
    ArmOrFinish(P, R, Base);
  }
  if (R->Phase != PHASE_ARMED) Fail("resume: woke in phase %d", R->Phase);
  R->Phase = PHASE_RESUMING;
  Resume(*S);
}
