// The harness's boots. A cold boot checks what the PEI modules do to the
// chipset, lays out what a platform's boot saves for an S3 resume and puts
// the machine to sleep. Each wake is a resume: the modules run again, and the
// harness either calls the resume PPI (the waking vector then records how it
// was entered and sleeps again) or reports what the last waking vector
// recorded and arms the next step of its plan.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"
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
  UINT32 Magic, Step, Phase, PmBase, WakeMode, Wakes;  // Wakes: of an operating system
  UINT64 Cr0, Cr4, Efer, Cs, Sp, Ss, Arg1, Arg2, Return, Flags, Ip;
};
static_assert(offsetof(CycleRecord, Step) == RECORD_STEP && offsetof(CycleRecord, Phase) == RECORD_PHASE &&
                  offsetof(CycleRecord, PmBase) == RECORD_PM_BASE &&
                  offsetof(CycleRecord, WakeMode) == RECORD_WAKE_MODE && offsetof(CycleRecord, Cr0) == RECORD_CR0 &&
                  offsetof(CycleRecord, Cr4) == RECORD_CR4 && offsetof(CycleRecord, Efer) == RECORD_EFER &&
                  offsetof(CycleRecord, Cs) == RECORD_CS && offsetof(CycleRecord, Sp) == RECORD_SP &&
                  offsetof(CycleRecord, Ss) == RECORD_SS && offsetof(CycleRecord, Arg1) == RECORD_ARG1 &&
                  offsetof(CycleRecord, Arg2) == RECORD_ARG2 && offsetof(CycleRecord, Return) == RECORD_RETURN &&
                  offsetof(CycleRecord, Flags) == RECORD_FLAGS && offsetof(CycleRecord, Ip) == RECORD_IP &&
                  sizeof(CycleRecord) == RECORD_SIZE,
              "the layout boot.S writes");
static CycleRecord *Record(VOID) { return reinterpret_cast<CycleRecord *>(HARNESS_RECORD); }

const Step *CurrentStep;
const Plan *CurrentPlan;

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
    HarnessMark(Image == &m.TdMeasure ? MarkTdMeasure : MarkS3Wake);
    Say("entry: image=%a run=%d status=%a installed=%d", Image->Name, Run, StatusText(Status).Text,
        ServicesInstalledBy(Image->Name) - Before);
  }
}

// The cold boot's own checks: the PM timer counts, and a second run of both
// entry points changes neither the PM block nor the saved state.
static void ColdBootChecks(const Chipset &C, const Modules &M, UINT16 Base) {
  // The timer ticks at 3.58 MHz: read it until it moves rather than waiting
  // a fixed time (a fixed spin took some 16 ms of every cold boot under the
  // emulator). A timer that never moves is read a million times, then
  // reported as it stands for the check to refuse.
  UINT16 Port = static_cast<UINT16>(Base + PM_TIMER_OFFSET);
  UINT32 First = CpuIoRead32(Port);
  UINT32 Second = First;
  for (UINT32 i = 0; i < 1000000 && Second == First; ++i) Second = CpuIoRead32(Port);
  Say("pm-timer: port=0x%x first=0x%08x second=0x%08x", Port, First, Second);
  UINT64 Hash = StoreHashWithoutSignature();
  RunEntries(M, 2);
  ReportPm(C, "after-2");
  ReportStore("after-2", Hash);
}

// Lays out the plan's next step and sleeps; the wake resumes it.
// A constant that each boot reports: a wake that kept a damaged copy of the
// harness in memory would show the damage.
static const CHAR8 CopyWitness[] = "intact";

[[noreturn]] static void ArmOrFinish(const Plan &P, CycleRecord *R, UINT16 Base) {
  if (R->Step == P.Count) {
    Say("harness: done");
    Exit(EXIT_PASSED);
  }
  if (P.Steps[R->Step].DamagedCopy) {
    *const_cast<volatile CHAR8 *>(CopyWitness) = 'X';
    DamageKeptImages();
    DamageRelocationHandler();
  }
  LayOut(P.Steps[R->Step]);
  R->Phase = PHASE_ARMED;
  Sleep(Base);
}

// The platform's boot for an operating system: the chipset through the boot
// script, the emulator's ACPI tables (read once the PM block is decoded),
// what a wake needs saved; then the kernel.
[[noreturn]] static void BootOs(const Plan &P, const Chipset &C, CycleRecord *R) {
  ScriptBegin(HARNESS_BOOT_SCRIPT);
  ChipsetSetUp(C);
  ScriptReport(HARNESS_BOOT_SCRIPT);
  ChipsetReport(C, "boot");
  UINT64 Rsdp = RunTableLoader();
  AcpiFound Acpi = FindFacs(Rsdp);
  LayOutForOs(P.Steps[0], Acpi.Facs);
  R->Phase = PHASE_ARMED;
  BootLinux(Rsdp);
}

[[noreturn]] static void Resume(const Step &S) {
  if (S.SmmPath) MpRunOnAll(ClearMtrrs, nullptr);
  auto *Ppi = static_cast<EFI_PEI_S3_RESUME2_PPI *>(ServicesLocate(EfiPeiS3Resume2PpiGuid));
  if (Ppi == nullptr) Fail("resume: no S3 resume PPI");
  if (S.PoolLeft != 0) ServicesLimitPool(S.PoolLeft);
  Say("resume: step=%a pool-left=%d calls S3RestoreConfig2", S.Name, S.PoolLeft);
  ServicesCaller("S3Wake");
  HarnessMark(MarkResume);
  EFI_STATUS Status = Ppi->S3RestoreConfig2(Ppi);
  Fail("resume: S3RestoreConfig2 returned %a", StatusText(Status).Text);
}

extern "C" [[noreturn]] void HarnessMain(VOID) {
  CycleRecord *R = Record();
  UINT8 Shutdown = CmosRead(CMOS_SHUTDOWN_STATUS);
  BOOLEAN Resumed = Shutdown == CMOS_S3_RESUME;
  ConsoleBegin(Resumed);
  MarksBegin(Resumed ? R->Wakes + 1 : 0);
  HarnessMark(MarkMain);
  Say("harness: boot=%a cmos-0f=0x%02x", Resumed ? "resume" : "cold", Shutdown);
  Say("harness: copy=%a", CopyWitness);
  const Plan &P = ReadPlan();
  HarnessMark(MarkPlan);
  if (!Resumed) {
    ClearBytes(R, sizeof(*R));
    R->Magic = CYCLE_MAGIC;
  } else {
    if (R->Magic != CYCLE_MAGIC) Fail("resume: no cycle record");
    if (R->Step >= P.Count) Fail("resume: step %d of a plan of %d", R->Step, P.Count);
    CmosWrite(CMOS_SHUTDOWN_STATUS, 0);  // a later reset is no resume
  }
  const Step *S = Resumed ? &P.Steps[R->Step] : nullptr;
  CurrentStep = S;
  CurrentPlan = &P;
  BOOLEAN Resuming = Resumed && R->Phase == PHASE_ARMED;

  ServicesInit({static_cast<BOOLEAN>(Resuming && S->SmmPath), HARNESS_SMM_RECORD});
  IdtInit(reinterpret_cast<UINT64>(ServicesPointer()));
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  UINT64 Fpu = HarnessReadFpuControl();
  Say("harness: plan=%a idt-base=0x%lx services=0x%lx cr0=0x%lx cr4=0x%lx fcw=0x%x mxcsr=0x%x df=%d", P.Name, Idtr.Base,
      reinterpret_cast<UINT64>(*ServicesPointer()), CpuReadCr0(), CpuReadCr4(), static_cast<UINT32>(Fpu >> 32) & 0xFFFF,
      static_cast<UINT32>(Fpu), static_cast<UINT32>(Fpu >> 63));
  if (Resuming && S->SmmPath) SmmInstallPpis();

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
  if (!Resumed) MarksReport();

  // Every boot, as a PEI core would: both modules, then what they left.
  const Chipset &C = FindChipset();
  ReportPm(C, "before");
  Modules M = {LoadImage("TdMeasure", HARNESS_IMAGE_SLOTS, Resumed),
               LoadImage("S3Wake", HARNESS_IMAGE_SLOTS + HARNESS_IMAGE_SLOT_SIZE, Resumed)};
  HarnessMark(MarkLoaded);
  UINT64 Hash = StoreHashWithoutSignature();
  Say("store: when=before signature=0x%08x", StoreSignature());
  RunEntries(M, 1);
  ReportPm(C, "after-1");
  ReportStore("after-1", Hash);
  UINT16 Base = PmBase(C);
  if (Base == 0) Fail("pm: the block is not decoded after the entry points");
  R->PmBase = Base;
  Say("pm1: sts=0x%04x wak-sts=%d", CpuIoRead16(Base), (CpuIoRead16(Base) & PM1_STS_WAK) != 0);
  Say("ppi: s3-resume=%a", ServicesLocate(EfiPeiS3Resume2PpiGuid) != nullptr ? "found" : "missing");
  // Every boot gives each processor an SMBASE of its own; the processors
  // stay in the harness's hands only for a resume on the SMM path.
  MpStart(Base);
  HarnessMark(MarkMp);
  SmmInit(Resumed);
  HarnessMark(MarkSmbase);
  // Memory set-up programs the MTRRs of every processor at every boot; for an
  // operating system they are the ones its boot saved.
  if (P.Os) {
    if (!Resumed) SaveMtrrsForOs();
    MpRunOnAll(ProgramMtrrs, nullptr);
  }
  HarnessMark(MarkMtrrs);
  if (!(Resuming && S->SmmPath)) MpPark();
  HarnessMark(MarkParked);

  if (!Resumed) {
    ColdBootChecks(C, M, Base);
    if (P.Faults) HarnessInvalidOpcode();
    if (P.SupportCheck) RunSupportCheck(M.TdMeasure);
    if (P.ScriptChecks) RunScriptChecks(C, Base);
    if (P.Os) BootOs(P, C, R);
    ArmOrFinish(P, R, Base);
  }
  if (P.Os) {
    if (R->Phase != PHASE_ARMED) Fail("resume: woke in phase %d", R->Phase);
    Say("harness: wake=%d", ++R->Wakes);
    Resume(*S);
  }
  if (R->Phase == PHASE_RECORDED) {
    Say("wake: step=%a mode=%d cr0=0x%lx cr4=0x%lx efer=0x%lx cs=0x%lx ss=0x%lx sp=0x%lx arg1=0x%lx arg2=0x%lx "
        "return=0x%lx rflags=0x%lx ip=0x%lx",
        S->Name, R->WakeMode, R->Cr0, R->Cr4, R->Efer, R->Cs, R->Ss, R->Sp, R->Arg1, R->Arg2, R->Return, R->Flags,
        R->Ip);
    ClearBytes(&R->WakeMode, sizeof(*R) - offsetof(CycleRecord, WakeMode));
    ++R->Step;
    ArmOrFinish(P, R, Base);
  }
  if (R->Phase != PHASE_ARMED) Fail("resume: woke in phase %d", R->Phase);
  R->Phase = PHASE_RESUMING;
  Resume(*S);
}
