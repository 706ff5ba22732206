// SMM on the emulated chipsets: SMRAM is the A segment behind the host
// bridge's SMRAM register (0x9D on the Q35 MCH, 0x72 on the 440FX), every
// processor's SMBASE is moved into it at every boot (a reset puts each back
// at 0x30000), the MM access PPI opens, closes and locks it through that
// register, and the SMM resume record in it leads through a stand-in for the
// SMM resume code.
#include "harness/harness.h"
#include "support/cpu/cpu.h"
#include "support/strings/strings.h"

#define SMRAM_D_OPEN 0x40
#define SMRAM_D_LCK 0x10
#define SMRAM_G_SMRAME 0x08
#define SMRAM_C_BASE_SEG 0x02  // the A segment, the only one either chipset offers
#define Q35_DEVICE_ID 0x29C0
#define Q35_SMRAM 0x9D
#define I440FX_SMRAM 0x72

#define APIC_ICR_SMI 0x4200U  // SMI, level assert, to the APIC ID named

extern "C" {
extern const UINT8 SmiRelocate[], SmiRelocateEnd[];
extern const UINT8 SmiCount[], SmiCountEnd[];
VOID EFIAPI SmmResumeEntry(UINT64 Context1, UINT64 Context2);
}

// Every processor's entry and save state in SMRAM, apart: the entries below
// the first save state (each handler is at most 0x100 bytes, harness.ld), the
// save states below the record, the record inside SMRAM.
#define SMBASE_LAST (HARNESS_SMBASE_FIRST + (HARNESS_MAX_CPUS - 1) * HARNESS_SMBASE_STRIDE)
#define SAVE_STATE_OFFSET 0xFE00
static_assert(HARNESS_SMBASE_FIRST + HARNESS_SMM_ENTRY_OFFSET >= HARNESS_SMRAM &&
                  SMBASE_LAST + HARNESS_SMM_ENTRY_OFFSET + 0x100 <= HARNESS_SMBASE_FIRST + SAVE_STATE_OFFSET &&
                  SMBASE_LAST + 0x10000 <= HARNESS_SMM_RECORD &&
                  HARNESS_SMM_RECORD + sizeof(S3_SMM_RECORD) <= HARNESS_SMRAM + HARNESS_SMRAM_SIZE,
              "the SMRAM layout");

static volatile UINT32 *Cell(UINT64 Address) { return reinterpret_cast<volatile UINT32 *>(Address); }

static UINT8 SmramRegister(VOID) {
  return static_cast<UINT16>(PciRead32(0, 0, 0, 0) >> 16) == Q35_DEVICE_ID ? Q35_SMRAM : I440FX_SMRAM;
}
UINT8 SmramRead(VOID) { return PciRead8(0, 0, 0, SmramRegister()); }
static void SmramWrite(UINT8 Value) { PciWrite8(0, 0, 0, SmramRegister(), Value); }

static UINT64 SmBase(UINT32 Cpu) { return HARNESS_SMBASE_FIRST + Cpu * HARNESS_SMBASE_STRIDE; }
// SmiCount finds its cell from its SMBASE this way.
static_assert(HARNESS_SMBASE_STRIDE == 0x1000 && (HARNESS_SMBASE_FIRST & 0xFFF) == 0, "the SMI count handler's sum");
static UINT64 SmiCountAddress(UINT32 Cpu) { return HARNESS_SMI_COUNTS + 4 * Cpu; }

UINT32 SmiCountOf(UINT32 Cpu) { return *Cell(SmiCountAddress(Cpu)); }

// Processor Cpu sends itself an SMI and waits until its handler has counted
// it: when the wait ends, the processor has left SMM again.
static BOOLEAN SmiSelfAndWait(volatile UINT32 *Counter, UINT32 Before) {
  SendIpi(APIC_ICR_SMI, MpApicId(MpCurrentCpu()));
  for (UINT32 i = 0; i < 1000000; ++i) {
    if (*Counter != Before) return TRUE;
    CpuPause();
  }
  return FALSE;
}

struct Relocation {
  UINT32 Relocated[HARNESS_MAX_CPUS];
};

// Runs on each processor in turn: the default entry's handler moves its
// SMBASE, then an SMI of its own must arrive at the new entry (and count
// there).
static VOID EFIAPI RelocateHere(VOID *Argument) {
  auto *R = static_cast<Relocation *>(Argument);
  UINT32 Cpu = MpCurrentCpu();
  Put<UINT32>(HARNESS_SMI_NEW_SMBASE, static_cast<UINT32>(SmBase(Cpu)));
  volatile UINT32 *Done = Cell(HARNESS_SMI_RELOCATED);
  *Done = 0;
  R->Relocated[Cpu] = SmiSelfAndWait(Done, 0);
  volatile UINT32 *Count = Cell(SmiCountAddress(Cpu));
  if (R->Relocated[Cpu]) SmiSelfAndWait(Count, *Count);
}

void SmmInit(BOOLEAN Wake) {
  UINT8 Before = SmramRead();
  const UINTN HandlerSize = static_cast<UINTN>(SmiCountEnd - SmiCount);
  if (!Wake) {
    // SMRAM is RAM to SMM (G_SMRAME), and open to the harness while it
    // copies the handlers in (D_OPEN).
    SmramWrite(SMRAM_G_SMRAME | SMRAM_D_OPEN | SMRAM_C_BASE_SEG);
    for (UINT32 Cpu = 0; Cpu < MpCpuCount(); ++Cpu)
      CopyBytes(At(SmBase(Cpu) + HARNESS_SMM_ENTRY_OFFSET), SmiCount, HandlerSize);
    SmramWrite(SMRAM_G_SMRAME | SMRAM_C_BASE_SEG);
  } else if (Before != (SMRAM_G_SMRAME | SMRAM_C_BASE_SEG)) {
    // A sleep keeps SMRAM's contents, the handlers with them (each
    // processor's own SMI below shows its handler there); Q35's wake clears
    // the register. Each change of it rebuilds the emulator's memory map.
    SmramWrite(SMRAM_G_SMRAME | SMRAM_C_BASE_SEG);
  }
  UINT8 After = SmramRead();
  // Closed, SMRAM is out of sight: the first handler's code is not there to read.
  BOOLEAN Hidden = CompareBytes(At(SmBase(0) + HARNESS_SMM_ENTRY_OFFSET), SmiCount, HandlerSize) != 0;
  // Written only when it differs: code the emulator translated at the wake
  // before stays translated.
  const UINTN RelocateSize = static_cast<UINTN>(SmiRelocateEnd - SmiRelocate);
  const BOOLEAN Rewritten = CompareBytes(At(HARNESS_SMM_DEFAULT_ENTRY), SmiRelocate, RelocateSize) != 0;
  if (Rewritten) CopyBytes(At(HARNESS_SMM_DEFAULT_ENTRY), SmiRelocate, RelocateSize);
  ClearBytes(At(HARNESS_SMI_COUNTS), 4 * HARNESS_MAX_CPUS);
  Relocation R = {};
  // One at a time: before its relocation every processor's save state lies
  // at the same place.
  for (UINT32 Cpu = 0; Cpu < MpCpuCount(); ++Cpu) MpRunOn(Cpu, RelocateHere, &R);
  for (UINT32 Cpu = 0; Cpu < MpCpuCount(); ++Cpu)
    Say("smbase: cpu=%d apic-id=%d smbase=0x%lx relocated=%d test-smis=%d", Cpu, MpApicId(Cpu), SmBase(Cpu),
        R.Relocated[Cpu], SmiCountOf(Cpu));
  ClearBytes(At(HARNESS_SMI_COUNTS), 4 * HARNESS_MAX_CPUS);
  Say("smram: when=boot before=0x%02x after=0x%02x hidden=%d relocation-handler=%a", Before, After, Hidden,
      Rewritten ? "written" : "kept");
}

void DamageRelocationHandler(VOID) {
  volatile UINT8 *First = static_cast<volatile UINT8 *>(At(HARNESS_SMM_DEFAULT_ENTRY));
  *First = static_cast<UINT8>(*First ^ 0xFF);
}

// ---------------------------------------------------------------------------
// The SMM resume record, laid out by the boot before a sleep with SMRAM open.
// Its layout is the platform's (support/uefi/s3_saved_state.h).
void SmmLayOutRecord(VOID) {
  UINT8 Was = SmramRead();
  SmramWrite(static_cast<UINT8>(Was | SMRAM_D_OPEN));
  S3_SMM_RECORD R = {};
  R.Signature = S3_SMM_SIGNATURE_64;
  R.ResumeEntryPoint = reinterpret_cast<UINT64>(SmmResumeEntry);
  R.StackBase = HARNESS_SMM_STACK;
  R.StackSize = HARNESS_SMM_STACK_SIZE;
  Put(HARNESS_SMM_RECORD, R);
  SmramWrite(Was);
}

// The SMM resume code's stand-in: reads the record through open SMRAM, as
// the code it stands in for would, and goes back where the record says.
extern "C" VOID EFIAPI SmmResumeStandIn(UINT64 Context1, UINT64 Context2, UINT64 EntryRsp) {
  S3_SMM_RECORD R = Get<S3_SMM_RECORD>(HARNESS_SMM_RECORD);
  Say("smm-resume: context1=0x%lx context2=0x%lx rsp=0x%lx stack-top=0x%lx smram=0x%02x signature=%d", Context1,
      Context2, EntryRsp, (HARNESS_SMM_STACK + HARNESS_SMM_STACK_SIZE) & ~0xFULL, SmramRead(),
      R.Signature == S3_SMM_SIGNATURE_64);
  Say("smm-record: return-cs=0x%x return-entry-image=%a context1=0x%lx context2=0x%lx stack=0x%lx", R.ReturnCs,
      ImageNameAt(R.ReturnEntryPoint), R.ReturnContext1, R.ReturnContext2, R.ReturnStackPointer);
  HarnessReturnThrough(R.ReturnEntryPoint, R.ReturnContext1, R.ReturnContext2, R.ReturnStackPointer);
}

// ---------------------------------------------------------------------------
// The MM access PPI: one SMRAM region, the A segment.

static EFI_STATUS MmAccess(EFI_PEI_MM_ACCESS_PPI *This, const CHAR8 *What, UINTN Index, EFI_STATUS Status) {
  UINT8 Now = SmramRead();
  This->OpenState = (Now & SMRAM_D_OPEN) != 0;
  This->LockState = (Now & SMRAM_D_LCK) != 0;
  Say("mm-access: %a index=%d status=%a smram=0x%02x", What, Index, StatusText(Status).Text, Now);
  return Status;
}

static EFI_STATUS EFIAPI MmOpen(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *This, UINTN Index) {
  if (Index != 0) return MmAccess(This, "open", Index, EFI_INVALID_PARAMETER);
  SmramWrite(static_cast<UINT8>(SmramRead() | SMRAM_D_OPEN));
  // A locked register keeps D_OPEN clear.
  return MmAccess(This, "open", Index, (SmramRead() & SMRAM_D_OPEN) != 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED);
}

static EFI_STATUS EFIAPI MmClose(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *This, UINTN Index) {
  if (Index != 0) return MmAccess(This, "close", Index, EFI_INVALID_PARAMETER);
  SmramWrite(static_cast<UINT8>(SmramRead() & ~SMRAM_D_OPEN));
  return MmAccess(This, "close", Index, EFI_SUCCESS);
}

// On the Q35 MCH a lock also closes SMRAM.
static EFI_STATUS EFIAPI MmLock(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *This, UINTN Index) {
  if (Index != 0) return MmAccess(This, "lock", Index, EFI_INVALID_PARAMETER);
  UINT8 Now = SmramRead();
  SmramWrite(static_cast<UINT8>(Now | SMRAM_D_LCK));
  // A lock holds when D_OPEN no longer sets. The emulator's 440FX keeps the
  // D_LCK bit but not the lock: there the register is left as it was.
  SmramWrite(static_cast<UINT8>(SmramRead() | SMRAM_D_OPEN));
  if ((SmramRead() & SMRAM_D_OPEN) != 0) {
    SmramWrite(Now);
    return MmAccess(This, "lock", Index, EFI_DEVICE_ERROR);
  }
  return MmAccess(This, "lock", Index, EFI_SUCCESS);
}

static EFI_STATUS EFIAPI MmCapabilities(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *, UINTN *,
                                        EFI_SMRAM_DESCRIPTOR *) {
  Fail("mm-access: unexpected call of GetCapabilities");
}

static EFI_PEI_MM_ACCESS_PPI MmAccessPpi = {MmOpen, MmClose, MmLock, MmCapabilities, FALSE, FALSE};

static EFI_PEI_PPI_DESCRIPTOR SmmPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, const_cast<EFI_GUID *>(&EfiPeiMmAccessPpiGuid), &MmAccessPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&MpServicesPpiGuid),
     &MpServicesPpi},
};

void SmmInstallPpis(VOID) { ServicesInstall(SmmPpis); }

// After the resume's lock: opening SMRAM again through the PPI must fail,
// with the record out of sight. (Closed, the A segment shows code outside SMM
// what decodes the VGA window; with no such device the emulator shows the RAM
// beneath, so the machine needs a VGA device for this.)
void SmmReportLock(VOID) {
  UINT8 Locked = SmramRead();
  EFI_STATUS Reopened = MmOpen(nullptr, &MmAccessPpi, 0);
  BOOLEAN Visible = Get<UINT64>(HARNESS_SMM_RECORD) == S3_SMM_SIGNATURE_64;
  if (!EFI_ERROR(Reopened)) MmClose(nullptr, &MmAccessPpi, 0);
  Say("smram: when=after-lock reg=0x%02x record-visible=%d", Locked, Visible);
}
