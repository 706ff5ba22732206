// The resume flow. On every boot the entry point prepares the saved-state
// store and installs the S3 resume PPI; on an S3 resume the PEI core calls
// S3RestoreConfig2, and control passes, never to return, through the SMM
// resume code (with SMM), the boot-script executor and the OS waking vector:
//
//   S3RestoreConfig2 -> [SMM resume code] -> RunBootScript -> executor
//     -> WakeOperatingSystem -> waking vector
//
// each on the stack that the one before chose.
#include "s3_wake/s3_wake.h"
#include "support/cpu/cpu.h"
#include "support/guest_io/guest_io.h"
#include "support/hob/hob.h"
#include "support/pei_services/pei_services.h"
#include "support/uefi/acpi.h"
#include "support/strings/strings.h"

#define PPI_FLAGS (EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
#define RESUME_CODE_SEGMENT 0x10
#define RESUME_DATA_SEGMENT 0x18

static EFI_PEI_S3_RESUME2_PPI ResumePpi = {S3RestoreConfig2};
static EFI_PEI_PPI_DESCRIPTOR ResumePpiDescriptor = {PPI_FLAGS, const_cast<EFI_GUID *>(&EfiPeiS3Resume2PpiGuid),
                                                     &ResumePpi};
static EFI_PEI_PPI_DESCRIPTOR SmmResumeDoneDescriptor = {PPI_FLAGS, const_cast<EFI_GUID *>(&SmmResumeDoneSignalGuid),
                                                         nullptr};
static EFI_PEI_PPI_DESCRIPTOR ScriptDoneDescriptor = {PPI_FLAGS, const_cast<EFI_GUID *>(&ScriptDoneSignalGuid),
                                                      nullptr};
static EFI_PEI_PPI_DESCRIPTOR EndOfPeiDescriptor = {PPI_FLAGS, const_cast<EFI_GUID *>(&EfiPeiEndOfPeiPhasePpiGuid),
                                                    nullptr};
static EFI_PEI_PPI_DESCRIPTOR ResumeCompleteDescriptor = {PPI_FLAGS, const_cast<EFI_GUID *>(&ResumeCompleteSignalGuid),
                                                          nullptr};

// ---------------------------------------------------------------------------
// Small helpers over the PEI services.

static const EFI_PEI_SERVICES **Services(VOID) { return PeiServicesTablePointer(); }

static VOID Report(UINT32 Type, UINT32 Value) {
  const EFI_PEI_SERVICES **Ps = Services();
  (*Ps)->ReportStatusCode(Ps, Type, Value, 0, &S3WakeCallerIdGuid, nullptr);
}

static VOID Install(EFI_PEI_PPI_DESCRIPTOR *Descriptor) {
  const EFI_PEI_SERVICES **Ps = Services();
  (*Ps)->InstallPpi(Ps, Descriptor);
}

static VOID *Locate(const EFI_GUID &Guid) {
  const EFI_PEI_SERVICES **Ps = Services();
  VOID *Ppi = nullptr;
  if ((*Ps)->LocatePpi(Ps, &Guid, 0, nullptr, &Ppi) != EFI_SUCCESS) return nullptr;
  return Ppi;
}

template <typename T>
static T ReadAt(UINT64 Address) {
  T Value;
  CopyBytes(&Value, reinterpret_cast<const VOID *>(Address), sizeof(T));
  return Value;
}

[[noreturn]] static VOID ResumeFailed(VOID) {
  Report(EFI_ERROR_CODE | EFI_ERROR_MAJOR, S3_WAKE_RESUME_FAILED);
  HaltLoop();
}

[[noreturn]] static VOID OsWakeFailed(VOID) {
  Report(EFI_ERROR_CODE | EFI_ERROR_MAJOR, S3_WAKE_OS_WAKE_ERROR);
  HaltLoop();
}

// What follows an entry point that returned on the stack it was given.
static VOID EFIAPI SmmEntryReturned(VOID) { ResumeFailed(); }
static VOID EFIAPI ExecutorReturned(VOID) { HaltLoop(); }
static VOID EFIAPI WakingVectorReturned(VOID) { OsWakeFailed(); }

// ---------------------------------------------------------------------------
// The SMRAM HOB: its presence selects the SMM path.

// Malformed: the walk met a broken HOB, or the SMRAM HOB is too short.
enum class SmramHob { Absent, Present, Malformed };

static SmramHob FindSmramHob(EFI_SMRAM_DESCRIPTOR *Descriptor) {
  const EFI_PEI_SERVICES **Ps = Services();
  VOID *List = nullptr;
  if ((*Ps)->GetHobList(Ps, &List) != EFI_SUCCESS || List == nullptr) return SmramHob::Absent;
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  const EFI_STATUS Status = FindGuidHob(List, &S3SmramHobGuid, &Data, &Size);
  if (Status == EFI_NOT_FOUND) return SmramHob::Absent;
  // A broken list, or an SMRAM HOB too short for its descriptor: whether
  // SMRAM needs locking is unknown.
  if (Status != EFI_SUCCESS || Size < sizeof(EFI_SMRAM_DESCRIPTOR)) return SmramHob::Malformed;
  *Descriptor = ReadAt<EFI_SMRAM_DESCRIPTOR>(reinterpret_cast<UINT64>(Data));
  return SmramHob::Present;
}

// Calls one MM access operation for descriptor 0, 1, 2, ... until it fails;
// bounded, so that an access PPI that never fails cannot hang the resume.
static VOID ForEachSmramRegion(EFI_PEI_MM_ACCESS_PPI *Access, EFI_PEI_MM_ACCESS_REGION Operation) {
  const EFI_PEI_SERVICES **Ps = Services();
  for (UINTN Index = 0; Index < MM_ACCESS_MAX_DESCRIPTORS; ++Index)
    if (EFI_ERROR(Operation(Ps, Access, Index))) return;
}

// ---------------------------------------------------------------------------

VOID SendMmSignal(const EFI_GUID *Guid) {
  auto *Communication = static_cast<EFI_PEI_MM_COMMUNICATION_PPI *>(Locate(EfiPeiMmCommunicationPpiGuid));
  if (Communication == nullptr) return;
  EFI_MM_COMMUNICATE_HEADER Header = {*Guid, 0};
  UINTN Size = sizeof(Header);
  Communication->Communicate(Communication, &Header, &Size);
}

// Fetches an 8-byte address item: only a non-zero address of exactly 8 bytes counts.
static bool FetchAddressItem(const EFI_GUID &Guid, UINT64 *Address) {
  UINT64 Value = 0;
  UINTN Length = sizeof(Value);
  if (FetchSavedItem(&Guid, &Value, &Length) != EFI_SUCCESS || Length != sizeof(Value) || Value == 0) return false;
  *Address = Value;
  return true;
}

// The context names the boot script's stack and the FACS: a context item too
// short to hold those fields is as good as a missing one. Its size is asked
// first (a room of 0 copies nothing), so that a short one is not half restored.
static bool RestoreResumeContext(VOID) {
  UINTN Length = 0;
  if (FetchSavedItem(&S3ResumeContextGuid, nullptr, &Length) != EFI_BUFFER_TOO_SMALL ||
      Length < sizeof(S3ResumeContext))
    return false;
  return FetchSavedItem(&S3ResumeContextGuid, nullptr, &Length) == EFI_SUCCESS;
}

EFI_STATUS EFIAPI S3RestoreConfig2(EFI_PEI_S3_RESUME2_PPI *This) {
  // Both addresses and the context decide the resume before anything else is restored.
  UINT64 ResumeContext = 0;
  UINT64 ExecutorEntry = 0;
  if (!FetchAddressItem(S3ResumeContextAddressGuid, &ResumeContext) ||
      !FetchAddressItem(ExecutorEntryAddressGuid, &ExecutorEntry))
    ResumeFailed();
  if (!RestoreResumeContext()) ResumeFailed();
  FetchSavedItem(&ExecutorContextGuid, nullptr, nullptr);
  RestoreInPlaceItems();

  EFI_SMRAM_DESCRIPTOR Smram;
  SmramHob Hob = FindSmramHob(&Smram);
  if (Hob == SmramHob::Malformed) ResumeFailed();
  if (Hob == SmramHob::Present) {
    if (auto *Access = static_cast<EFI_PEI_MM_ACCESS_PPI *>(Locate(EfiPeiMmAccessPpiGuid)))
      ForEachSmramRegion(Access, Access->Open);

    // The MTRRs are restored only from a complete saved state.
    auto *Mp = static_cast<MP_SERVICES_PPI *>(Locate(MpServicesPpiGuid));
    SavedMtrrState Mtrrs;
    UINTN Length = sizeof(Mtrrs);
    EFI_STATUS Status = FetchSavedItem(&SavedMtrrStateGuid, &Mtrrs, &Length);
    if (Mp != nullptr && Status == EFI_SUCCESS && Length == sizeof(Mtrrs))
      Mp->RunOnAllCpus(Mp, RestoreMtrrs, 0, &Mtrrs);

    // The SMM resume code comes back to RunBootScript on this stack.
    alignas(16) UINT8 ReturnStack[16];
    SmmResumeRecord *Record = reinterpret_cast<SmmResumeRecord *>(Smram.CpuStart);
    Record->ReturnCs = CpuReadCs();
    Record->ReturnEntryPoint = reinterpret_cast<UINT64>(&RunBootScript);
    Record->ReturnContext1 = ResumeContext;
    Record->ReturnContext2 = ExecutorEntry;
    Record->ReturnStackPointer = reinterpret_cast<UINT64>(ReturnStack + sizeof(ReturnStack));

    if (Record->Signature == SMM_RESUME_SIGNATURE) {
      UINT64 StackTop = 0;
      // A record that names no entry point cannot be entered: no jump to 0.
      if (Record->ResumeEntryPoint == 0 || !StackTopFromSaved(Record->StackBase, Record->StackSize, &StackTop))
        ResumeFailed();
      JumpOnNewStack(Record->ResumeEntryPoint, ResumeContext, 0, StackTop, SmmEntryReturned);
    }
  }
  RunBootScript(ResumeContext, ExecutorEntry);
}

VOID EFIAPI RunBootScript(UINT64 ResumeContext, UINT64 ExecutorEntryAddress) {
  EFI_SMRAM_DESCRIPTOR Smram;
  SmramHob Hob = FindSmramHob(&Smram);
  if (Hob == SmramHob::Malformed) ResumeFailed();
  if (Hob == SmramHob::Present) {
    LocalApicSendCommand(APIC_SMI_TO_OTHERS, 0);
    LocalApicSendCommand(APIC_SMI_TO_ONE, LocalApicId());  // this processor
    if (auto *Access = static_cast<EFI_PEI_MM_ACCESS_PPI *>(Locate(EfiPeiMmAccessPpiGuid))) {
      ForEachSmramRegion(Access, Access->Close);
      ForEachSmramRegion(Access, Access->Lock);
    }
    Install(&SmmResumeDoneDescriptor);
    SendMmSignal(&SmmResumeDoneSignalGuid);
  }

  BOOLEAN Enabled = SuspendInterrupts();
  LoadResumeGdt();
  LoadDataSegments(RESUME_DATA_SEGMENT);
  ResumeInterrupts(Enabled);

  const EFI_PEI_SERVICES **Ps = Services();
  VOID *Buffer = nullptr;
  if ((*Ps)->AllocatePool(Ps, sizeof(ScriptReturnContext), &Buffer) != EFI_SUCCESS || Buffer == nullptr) ResumeFailed();
  ScriptReturnContext *Return = static_cast<ScriptReturnContext *>(Buffer);
  ClearBytes(Return, sizeof(*Return));
  alignas(16) UINT8 ReturnStack[16];
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  Return->ReturnCs = RESUME_CODE_SEGMENT;
  Return->ReturnEntryPoint = reinterpret_cast<UINT64>(&WakeOperatingSystem);
  Return->ReturnStackPointer = reinterpret_cast<UINT64>(ReturnStack + sizeof(ReturnStack));
  Return->IdtLimit = Idtr.Limit;
  Return->IdtBase = Idtr.Base;

  UINT64 StackTop = 0;
  // An executor record that holds no entry point is no executor: no jump to 0.
  const UINT64 Executor = ReadAt<UINT64>(ExecutorEntryAddress);
  const S3ResumeContext Context = ReadAt<S3ResumeContext>(ResumeContext);
  if (Executor == 0 || !StackTopFromSaved(Context.BootScriptStackBase, Context.BootScriptStackSize, &StackTop))
    ResumeFailed();
  Report(EFI_PROGRESS_CODE, S3_WAKE_BOOT_SCRIPT);
  JumpOnNewStack(Executor, ResumeContext, reinterpret_cast<UINT64>(Return), StackTop, ExecutorReturned);
}

// The FACS fields the wake needs; a field past the FACS's own Length reads 0.
struct FacsView {
  UINT32 WakingVector;
  UINT32 Flags;
  UINT64 XWakingVector;
  UINT8 Version;
  UINT32 OspmFlags;
};

static bool ReadFacs(UINT64 Address, FacsView *Facs) {
  if (Address == 0 || ReadAt<UINT32>(Address + ACPI_FACS_SIGNATURE_OFFSET) != ACPI_FACS_SIGNATURE) return false;
  UINT32 Length = ReadAt<UINT32>(Address + ACPI_FACS_LENGTH_OFFSET);
  auto Covered = [Length](UINT32 Offset, UINT32 Width) { return Offset + Width <= Length; };
  *Facs = {};
  if (Covered(ACPI_FACS_WAKING_VECTOR_OFFSET, 4))
    Facs->WakingVector = ReadAt<UINT32>(Address + ACPI_FACS_WAKING_VECTOR_OFFSET);
  if (Covered(ACPI_FACS_X_WAKING_VECTOR_OFFSET, 8))
    Facs->XWakingVector = ReadAt<UINT64>(Address + ACPI_FACS_X_WAKING_VECTOR_OFFSET);
  // Only the 64-bit wake needs Flags, Version and OSPM Flags, and all three;
  // OSPM Flags end last, so a FACS that holds them holds the other two.
  if (Covered(ACPI_FACS_OSPM_FLAGS_OFFSET, 4)) {
    Facs->Flags = ReadAt<UINT32>(Address + ACPI_FACS_FLAGS_OFFSET);
    Facs->Version = ReadAt<UINT8>(Address + ACPI_FACS_VERSION_OFFSET);
    Facs->OspmFlags = ReadAt<UINT32>(Address + ACPI_FACS_OSPM_FLAGS_OFFSET);
  }
  return Facs->WakingVector != 0 || Facs->XWakingVector != 0;
}

VOID EFIAPI WakeOperatingSystem(UINT64 ResumeContext, UINT64 ReturnContext) {
  ScriptReturnContext Return = ReadAt<ScriptReturnContext>(ReturnContext);
  IA32_DESCRIPTOR Idtr = {Return.IdtLimit, Return.IdtBase};
  CpuWriteIdtr(&Idtr);
  if (Return.ScriptStatus != 0) Report(EFI_ERROR_CODE | EFI_ERROR_MINOR, S3_WAKE_BOOT_SCRIPT_ERROR);
  Install(&ScriptDoneDescriptor);

  FacsView Facs;
  if (!ReadFacs(ReadAt<S3ResumeContext>(ResumeContext).Facs, &Facs)) OsWakeFailed();
  Install(&EndOfPeiDescriptor);
  Install(&ResumeCompleteDescriptor);
  SendMmSignal(&ResumeCompleteSignalGuid);
  Report(EFI_PROGRESS_CODE, S3_WAKE_OS_WAKE);

  // The OS runs on this stack; the piece of CallFlat32NoPaging lands in its top.
  alignas(16) UINT8 WakeStack[64];
  UINT64 StackTop = reinterpret_cast<UINT64>(WakeStack + sizeof(WakeStack));
  if (Facs.XWakingVector != 0) {
    if (Facs.Version == 2 && (Facs.Flags & ACPI_FACS_64BIT_WAKE_SUPPORTED_F) != 0 &&
        (Facs.OspmFlags & ACPI_FACS_OSPM_64BIT_WAKE_F) != 0)
      JumpOnNewStack(Facs.XWakingVector, 0, 0, StackTop, WakingVectorReturned);
    // A 32-bit vector must be reachable with paging off.
    if (Facs.XWakingVector > 0xFFFFFFFFULL) OsWakeFailed();
    CallFlat32NoPaging(RESUME_CODE_SEGMENT, static_cast<UINT32>(Facs.XWakingVector), 0, 0,
                       static_cast<UINT32>(StackTop));
  }
  if (Return.RealModeTransfer == 0) OsWakeFailed();
  reinterpret_cast<REAL_MODE_TRANSFER>(Return.RealModeTransfer)(Facs.WakingVector, 0);
  OsWakeFailed();
}

extern "C" EFI_STATUS EFIAPI S3WakeEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  // Each boot starts afresh, as a newly loaded image would.
  TdSharedBitForget();
  EnableAcpiPmIo();
  PrepareSavedStateStore();
  (*PeiServices)->InstallPpi(PeiServices, &ResumePpiDescriptor);
  return EFI_SUCCESS;
}
